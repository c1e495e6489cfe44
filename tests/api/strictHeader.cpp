// A user's translation unit built with -Wshadow -Wconversion -Wsign-conversion
// and -Werror: the broad phase's public headers, and each of their inline
// calls used, must compile without a warning.

#include "../korvel/strictViewUse.h"

#include <korvel/broadPhase.h>

int strictBroadPhaseUse(const korvel::BroadPhase& bp) {
    const korvel::BoxPairList list = bp.pairs();
    const korvel::BoxPair p = list.empty() ? korvel::BoxPair{} : *list.begin();
    const bool rule = korvel::shouldCollide(korvel::Filter{}, korvel::everyBox);
    const korvel::BroadPhaseDef def;
    return strictViewUse(list) + (rule ? 1 : 0) + static_cast<int>(bp.isLive(korvel::BoxId{})) +
           static_cast<int>(bp.size()) + static_cast<int>(korvel::slotOf(p.a)) +
           static_cast<int>(korvel::generationOf(p.b)) + static_cast<int>(def.threads);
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
