#pragma once

#include <cstddef>
#include <string>
#include <vector>

class AABB;
class PM;
class boxCorner;
class physicalWorld;

// Sweep and prune over two corner lists, one per axis, each holding both ends
// of every box. Invariants kept by every operation:
//  1. each list holds exactly the low and the high corner of every box;
//  2. each list is sorted by coordinate, non-decreasing;
//  3. a box's low corner stands before its high corner;
//  4. corners with equal coordinates are never exchanged, so among equals the
//     older corners stand first.
// The pair flags of `pm` say, per axis, whether two boxes' intervals interleave
// in list order; for intervals that do not touch exactly this is their strict
// overlap. The structure owns its corner lists and the corners in them; the
// pair matrix belongs to whoever set `pm`.
class SweepAndPrune {
public:
    struct BoxCorners {
        boxCorner* xLow = nullptr;
        boxCorner* xHigh = nullptr;
        boxCorner* yLow = nullptr;
        boxCorner* yHigh = nullptr;
    };

    physicalWorld* world = nullptr;
    std::vector<boxCorner*>* xList;
    std::vector<boxCorner*>* yList;
    PM* pm = nullptr;
    // The corners of each box, indexed by box id; all null for an id that has
    // no corners in the lists.
    std::vector<BoxCorners> cornersById;

    SweepAndPrune();
    ~SweepAndPrune();
    SweepAndPrune(const SweepAndPrune&) = delete;
    SweepAndPrune& operator=(const SweepAndPrune&) = delete;

    // Creates the four corners of `box` and inserts them at their sorted
    // places. Throws std::invalid_argument, changing nothing, for a negative id
    // or an id that already has corners.
    void updateListByAdding(AABB* box);
    // Fills `pm` from scratch with every overlap the lists show. Only sets flags.
    void initialCheckIntersections();
    // `box` has just moved by (dx, dy): its corners travel to their sorted
    // places, the sign of each displacement giving the direction, and every
    // exchange of a low with a high corner sets or clears that pair's flag.
    void updateObject(AABB* box, float dx, float dy);
    // Clears every flag of `box`, drops its corners from both lists and frees
    // them.
    void updateListByRemoving(AABB* box);

    // Checks the invariants above against the world's box list and the pair
    // matrix: every box's id lies inside the matrix, and its diagonal is clear.
    // Returns an empty string when they hold, else the first violation found.
    std::string validate() const;

private:
    using FlagWrite = void (PM::*)(AABB*, AABB*);
    struct Axis {
        std::vector<boxCorner*>& list;
        FlagWrite set;
        FlagWrite reset;
    };

    const BoxCorners* cornersOf(const AABB* box) const;
    void travelForward(const Axis& axis, boxCorner* corner);
    void travelBackward(const Axis& axis, boxCorner* corner);
    void exchange(const Axis& axis, std::size_t i, FlagWrite onPass);
    void sweep(std::vector<boxCorner*>& list, FlagWrite set);
    std::string validateList(const std::vector<boxCorner*>& list, const char* name, bool xAxis) const;
};
