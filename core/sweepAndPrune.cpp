#include "sweepAndPrune.h"

#include "AABB.h"
#include "PM.h"
#include "boxCorner.h"
#include "physicalWorld.h"

#include <algorithm>
#include <stdexcept>
#include <string>

SweepAndPrune::SweepAndPrune() : xList(new std::vector<boxCorner*>), yList(new std::vector<boxCorner*>) {}

SweepAndPrune::~SweepAndPrune() {
    for (const auto* list : {xList, yList})
        for (boxCorner* corner : *list) delete corner;
    delete xList;
    delete yList;
}

namespace {

void place(std::vector<boxCorner*>& list, std::size_t position, boxCorner* corner) {
    list.at(position) = corner;
    corner->index = position;
}

// Inserts a box's two corners into a sorted list in one backward pass from the
// end. Each old entry moves at most once: two places up if it is greater than
// the high coordinate, one place if it is greater than only the low one. The
// comparisons are strict, so a new corner goes after every equal old corner.
void insertSorted(std::vector<boxCorner*>& list, boxCorner* low, boxCorner* high) {
    const float lo = *low->value;
    const float hi = *high->value;
    std::size_t i = list.size();  // entries below i are still to be examined
    list.resize(list.size() + 2);
    while (i > 0 && *list[i - 1]->value > hi) {
        place(list, i + 1, list[i - 1]);
        --i;
    }
    place(list, i + 1, high);
    while (i > 0 && *list[i - 1]->value > lo) {
        place(list, i, list[i - 1]);
        --i;
    }
    place(list, i, low);
}

void eraseCorners(std::vector<boxCorner*>& list, int id) {
    std::size_t kept = 0;
    for (boxCorner* corner : list)
        if (corner->box->id != id) place(list, kept++, corner);
    list.resize(kept);
}

}  // namespace

void SweepAndPrune::updateListByAdding(AABB* box) {
    if (box->id < 0) throw std::invalid_argument("updateListByAdding: negative box id " + std::to_string(box->id));
    const auto id = static_cast<std::size_t>(box->id);
    if (id < cornersById.size() && cornersById[id].xLow != nullptr)
        throw std::invalid_argument("updateListByAdding: box id " + std::to_string(box->id) + " already has corners");
    BoxCorners corners{new boxCorner(box, &box->minX, true), new boxCorner(box, &box->maxX, false),
                       new boxCorner(box, &box->minY, true), new boxCorner(box, &box->maxY, false)};
    if (cornersById.size() <= id) cornersById.resize(id + 1);
    xList->reserve(xList->size() + 2);
    yList->reserve(yList->size() + 2);
    insertSorted(*xList, corners.xLow, corners.xHigh);
    insertSorted(*yList, corners.yLow, corners.yHigh);
    cornersById[id] = corners;
}

const SweepAndPrune::BoxCorners* SweepAndPrune::cornersOf(const AABB* box) const {
    if (box->id < 0 || static_cast<std::size_t>(box->id) >= cornersById.size()) return nullptr;
    const BoxCorners& corners = cornersById[static_cast<std::size_t>(box->id)];
    return corners.xLow != nullptr && corners.xLow->box == box ? &corners : nullptr;
}

// Classic sweep: walking the list, a box opens at its low corner and is paired
// with every box still open; it closes at its high corner. Only the list order
// and the isMin flags are used, never a coordinate.
void SweepAndPrune::sweep(std::vector<boxCorner*>& list, FlagWrite set) {
    std::vector<AABB*> active;
    for (boxCorner* corner : list) {
        if (corner->isMin) {
            for (AABB* open : active) (pm->*set)(corner->box, open);
            active.push_back(corner->box);
        } else {
            const int id = corner->box->id;
            std::erase_if(active, [id](const AABB* open) { return open->id == id; });
        }
    }
}

void SweepAndPrune::initialCheckIntersections() {
    sweep(*xList, &PM::setXCollision);
    sweep(*yList, &PM::setYCollision);
}

// Exchanges the neighbours at i and i + 1. When one is a low and the other a
// high corner of another box, their intervals start or stop interleaving, and
// `onPass` records that for the pair.
void SweepAndPrune::exchange(const Axis& axis, std::size_t i, FlagWrite onPass) {
    boxCorner* first = axis.list[i];
    boxCorner* second = axis.list[i + 1];
    if (first->isMin != second->isMin && pm != nullptr) (pm->*onPass)(first->box, second->box);
    axis.list[i] = second;
    axis.list[i + 1] = first;
    second->index = i;
    first->index = i + 1;
}

// A low corner moving forward past a high corner ends an overlap; a high corner
// moving forward past a low corner starts one. Equal coordinates never swap.
void SweepAndPrune::travelForward(const Axis& axis, boxCorner* corner) {
    const FlagWrite onPass = corner->isMin ? axis.reset : axis.set;
    for (std::size_t i = corner->index; i + 1 < axis.list.size() && *corner->value > *axis.list[i + 1]->value; ++i)
        exchange(axis, i, onPass);
}

void SweepAndPrune::travelBackward(const Axis& axis, boxCorner* corner) {
    const FlagWrite onPass = corner->isMin ? axis.set : axis.reset;
    for (std::size_t i = corner->index; i > 0 && *axis.list[i - 1]->value > *corner->value; --i)
        exchange(axis, i - 1, onPass);
}

void SweepAndPrune::updateObject(AABB* box, float dx, float dy) {
    const BoxCorners* corners = cornersOf(box);
    if (corners == nullptr) return;
    // The leading corner travels first, so that the trailing one never has its
    // own box's other corner in its way.
    const auto settle = [this](const Axis& axis, float d, boxCorner* low, boxCorner* high) {
        if (d >= 0) {
            travelForward(axis, high);
            travelForward(axis, low);
        } else {
            travelBackward(axis, low);
            travelBackward(axis, high);
        }
    };
    settle(Axis{*xList, &PM::setXCollision, &PM::resetXCollision}, dx, corners->xLow, corners->xHigh);
    settle(Axis{*yList, &PM::setYCollision, &PM::resetYCollision}, dy, corners->yLow, corners->yHigh);
}

void SweepAndPrune::updateListByRemoving(AABB* box) {
    if (pm != nullptr) {
        for (boxCorner* corner : *xList) pm->resetXCollision(box, corner->box);
        for (boxCorner* corner : *yList) pm->resetYCollision(box, corner->box);
    }
    const BoxCorners* own = cornersOf(box);
    if (own == nullptr) return;
    const BoxCorners corners = *own;
    eraseCorners(*xList, box->id);
    eraseCorners(*yList, box->id);
    cornersById[static_cast<std::size_t>(box->id)] = BoxCorners{};
    for (boxCorner* corner : {corners.xLow, corners.xHigh, corners.yLow, corners.yHigh}) delete corner;
}

std::string SweepAndPrune::validateList(const std::vector<boxCorner*>& list, const char* name, bool xAxis) const {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const boxCorner* corner = list[i];
        const std::string at = std::string(name) + "[" + std::to_string(i) + "]";
        if (corner->index != i) return at + " records index " + std::to_string(corner->index);
        const AABB* box = corner->box;
        const BoxCorners* own = cornersOf(box);
        if (own == nullptr) return at + " belongs to box " + std::to_string(box->id) + ", which has no corners";
        const boxCorner* expected = xAxis ? (corner->isMin ? own->xLow : own->xHigh)
                                          : (corner->isMin ? own->yLow : own->yHigh);
        if (expected != corner) return at + " is not the recorded corner of box " + std::to_string(box->id);
        const float* edge = xAxis ? (corner->isMin ? &box->minX : &box->maxX) : (corner->isMin ? &box->minY : &box->maxY);
        if (corner->value != edge) return at + " points at the wrong edge of box " + std::to_string(box->id);
        if (i > 0 && *list[i - 1]->value > *corner->value) return at + " is out of order";
        if (!corner->isMin) {
            const boxCorner* low = xAxis ? own->xLow : own->yLow;
            if (low->index >= i) return at + ": the high corner of box " + std::to_string(box->id) + " precedes its low corner";
        }
    }
    return {};
}

std::string SweepAndPrune::validate() const {
    if (xList->size() != yList->size()) return "the corner lists differ in length";
    if (world != nullptr) {
        if (xList->size() != 2 * world->boxes->size())
            return "the corner lists hold " + std::to_string(xList->size()) + " corners for " +
                   std::to_string(world->boxes->size()) + " boxes";
        for (const AABB* box : *world->boxes) {
            if (cornersOf(box) == nullptr) return "box " + std::to_string(box->id) + " has no corners";
            if (pm != nullptr && box->id >= pm->size)
                return "box " + std::to_string(box->id) + " lies outside the pair matrix of size " +
                       std::to_string(pm->size);
        }
    }
    if (std::string problem = validateList(*xList, "xList", true); !problem.empty()) return problem;
    if (std::string problem = validateList(*yList, "yList", false); !problem.empty()) return problem;
    if (pm != nullptr)
        for (int i = 0; i < pm->size; ++i)
            if (pm->flags[i][i] != 0) return "pair matrix diagonal set at " + std::to_string(i);
    return {};
}
