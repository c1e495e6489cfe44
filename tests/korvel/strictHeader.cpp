// A user's translation unit built with -Wshadow -Wconversion -Wsign-conversion
// and -Werror: the public header, and each of its inline calls used, must
// compile without a warning.

#include <korvel/bandSweep.h>

#include <algorithm>
#include <iterator>

int strictHeaderUse(const korvel::BandSweep& sweep) {
    const korvel::PairList list = sweep.pairs();
    korvel::PairList::iterator it = list.begin();
    it += 1;
    it -= 1;
    ++it;
    it++;
    --it;
    it--;
    const auto distance = std::distance(list.begin(), list.end());
    const auto found = std::find_if(list.begin(), list.end(), [](const korvel::Pair& p) { return p.a == 3; });
    const bool ordered = list.begin() < list.end() || list.begin() >= list.end() || list.begin() <= it ||
                         it > list.begin() || it == found || it != found;
    const korvel::Pair p = list.empty() ? korvel::Pair{} : *list.begin();
    const korvel::Pair q = list.empty() ? korvel::Pair{} : list.begin()[0];
    const korvel::Pair r = list.empty() ? korvel::Pair{} : *(1 + (list.begin() + 1) - 1 - 1);
    const bool same = p == q && !(p != r) && korvel::shouldCollide(korvel::Filter{}, korvel::everyBox);
    return static_cast<int>(distance) + static_cast<int>(list.size()) + static_cast<int>(list.toVector().size()) +
           (ordered ? 1 : 0) + (same ? 1 : 0) + static_cast<int>(sweep.isLive(0)) + static_cast<int>(sweep.size());
}
