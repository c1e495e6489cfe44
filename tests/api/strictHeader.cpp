// A user's translation unit built with -Wshadow -Wconversion -Wsign-conversion
// and -Werror: the broad phase's public headers, and each of their inline
// calls used, must compile without a warning.

#include <korvel/broadPhase.h>

#include <algorithm>
#include <iterator>

int strictBroadPhaseUse(const korvel::BroadPhase& bp) {
    const korvel::BoxPairList list = bp.pairs();
    korvel::BoxPairList::iterator it = list.begin();
    it += 1;
    it -= 1;
    ++it;
    it++;
    --it;
    it--;
    const auto distance = std::distance(list.begin(), list.end());
    const auto found = std::find_if(list.begin(), list.end(), [](const korvel::BoxPair& p) { return korvel::slotOf(p.a) == 3; });
    const bool ordered = list.begin() < list.end() || list.begin() >= list.end() || list.begin() <= it ||
                         it > list.begin() || it == found || it != found;
    const korvel::BoxPair p = list.empty() ? korvel::BoxPair{} : *list.begin();
    const korvel::BoxPair q = list.empty() ? korvel::BoxPair{} : list.begin()[0];
    const korvel::BoxPair r = list.empty() ? korvel::BoxPair{} : *(1 + (list.begin() + 1) - 1 - 1);
    const std::uint64_t user = list.empty() ? 0 : list.begin()->userDataA;
    const bool same = p == q && !(p != r) && korvel::shouldCollide(korvel::Filter{}, korvel::everyBox);
    const korvel::BroadPhaseDef def;
    return static_cast<int>(distance) + static_cast<int>(list.size()) + static_cast<int>(list.toVector().size()) +
           (ordered ? 1 : 0) + (same ? 1 : 0) + static_cast<int>(bp.isLive(korvel::BoxId{})) +
           static_cast<int>(bp.size()) + static_cast<int>(korvel::generationOf(p.b)) + static_cast<int>(user) +
           static_cast<int>(def.threads);
}

// The callback forms, each template instantiated: a capturing lambda, a
// const one, and a callable returning another arithmetic type.
int strictCallbackUse(const korvel::BroadPhase& bp) {
    int seen = 0;
    korvel::QueryOptions options;
    options.kinds = korvel::BoxKinds::staticOnly;
    options.current = true;
    bp.query(korvel::Box{0, 0, 1, 1}, [&](const korvel::BoxHit&) { return ++seen < 3; }, options);
    const auto each = [&seen](const korvel::BoxHit&) { return seen > 0; };
    bp.queryPoint(0, 0, each);
    bp.rayCast(0, 0, 1, 1, [&](const korvel::CastHit& hit) { return hit.fraction; });
    bp.boxCast(korvel::Box{0, 0, 1, 1}, 2, 0, [](const korvel::CastHit&) { return 1.0; }, options);
    return seen;
}
