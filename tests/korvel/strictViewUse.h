#pragma once

// Every inline call of a pair view and its iterators, for the translation
// units built with -Wshadow -Wconversion -Wsign-conversion and -Werror: the
// same use for each structure's view.

#include <algorithm>
#include <cstdint>
#include <iterator>

template <class List>
int strictViewUse(const List& list) {
    using Pair = typename List::value_type;
    typename List::iterator it = list.begin();
    it += 1;
    it -= 1;
    ++it;
    it++;
    --it;
    it--;
    const auto distance = std::distance(list.begin(), list.end());
    const auto found = std::find_if(list.begin(), list.end(), [](const Pair& p) { return p.userDataA == 3; });
    const bool ordered = list.begin() < list.end() || list.begin() >= list.end() || list.begin() <= it ||
                         it > list.begin() || it == found || it != found;
    const Pair p = list.empty() ? Pair{} : *list.begin();
    const Pair q = list.empty() ? Pair{} : list.begin()[0];
    const Pair r = list.empty() ? Pair{} : *(1 + (list.begin() + 1) - 1 - 1);
    const std::uint64_t user = list.empty() ? 0 : list.begin()->userDataB;
    const bool same = p == q && !(p != r);
    return static_cast<int>(distance) + static_cast<int>(list.size()) + static_cast<int>(list.toVector().size()) +
           (ordered ? 1 : 0) + (same ? 1 : 0) + static_cast<int>(user);
}
