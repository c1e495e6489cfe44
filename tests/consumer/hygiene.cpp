// A user's translation unit with names of its own that korvel's viewers also
// use, then every public header: a global name in a header would clash here.
// scripts/test-consumers.sh checks that every installed header is listed.
#include <cstdint>

struct AABB {
    float x, y, w, h;
    void move(float dx, float dy);
};
enum class BoxState : std::uint8_t { Asleep, Awake };
class Stopwatch {
public:
    int laps = 0;
};
struct PM {
    int all_collisions() const { return 7; }
};

#include <korvel/bandSweep.h>
#include <korvel/broadPhase.h>
#include <korvel/export.h>
#include <korvel/korvel.h>
#include <korvel/pairList.h>
#include <korvel/types.h>
#include <korvel/version.h>

#if __has_include(<AABB.h>) || __has_include(<PM.h>) || __has_include(<stopwatch.h>) || __has_include(<bandSweep.h>)
#error "the viewers' headers are on korvel's include path"
#endif

static_assert(KORVEL_VERSION_MAJOR == 0 && KORVEL_VERSION_MINOR >= 3, "korvel 0.3 or a later 0.x");

// Defined here, out of line, as a game's would be: the library must not bring
// a definition of its own (that would be an ODR violation, or a link error).
void AABB::move(float dx, float dy) {
    x += dx;
    y += dy;
}

// Uses the user's names and korvel's side by side; 0 when both behave.
int hygieneCheck() {
    AABB box{0, 0, 2, 2};
    box.move(1, 1);
    const BoxState mine = BoxState::Awake;
    const korvel::BoxKinds theirs = korvel::BoxKinds::staticOnly;
    Stopwatch watch;
    ++watch.laps;
    const korvel::Box korvelBox{box.x, box.y, box.x + box.w, box.y + box.h};
    const bool fine = box.x == 1 && mine == BoxState::Awake && theirs == korvel::BoxKinds::staticOnly && watch.laps == 1 &&
                      PM{}.all_collisions() == 7 && korvelBox.maxX == 3;
    return fine ? 0 : 1;
}
