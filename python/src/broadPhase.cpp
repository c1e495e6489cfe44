/*
 * Adapts korvel::BroadPhase to flat arrays of floats, integers and handles, so that whole batches
 * cross in one call. Single-box calls convert the handle or options and forward to the one library
 * object that every method shares. addMany and removeMany check their whole batch before changing
 * anything, while queries and casts go item by item through eachItem, which joins the hits into
 * one Hits and records where each item's end. Output arrays belong to the caller, who sizes those
 * of copyPairs from pairCount with no change to the structure in between.
 */
#include "broadPhase.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace korvel::python {

namespace {

// Boxes are packed four floats each, in the order minX, minY, maxX, maxY: box 2 is read from
// values[8] to values[11].
Box boxAt(const float* values, std::size_t i) {
    const float* v = values + 4 * i;
    return Box{v[0], v[1], v[2], v[3]};
}

// The library's rule for a box it accepts.
bool isValid(const Box& b) {
    // Equal minimum and maximum pass, so a box of zero width or height is valid; NaN and
    // infinities fail.
    return std::isfinite(b.minX) && std::isfinite(b.minY) && std::isfinite(b.maxX) && std::isfinite(b.maxY) &&
           b.minX <= b.maxX && b.minY <= b.maxY;
}

// Only the category and mask of `match` are set; its other members keep the library's defaults.
korvel::QueryOptions filterOf(const Match& match) {
    korvel::QueryOptions options;
    options.match.category = match.category;
    options.match.mask = match.mask;
    options.kinds = match.kinds;
    options.current = match.current;
    return options;
}

korvel::BoxId idOf(Handle handle) { return static_cast<korvel::BoxId>(handle); }
Handle handleOf(korvel::BoxId id) { return static_cast<Handle>(id); }

std::unique_ptr<korvel::BroadPhase> make(const Definition& d) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // along with zero and negative heights.
    if (d.bandHeight && !(*d.bandHeight > 0))
        throw std::invalid_argument("BroadPhase: the band height must be positive and finite");
    korvel::BroadPhaseDef def;
    // An absent height reaches the library as 0, a value no caller can pass explicitly because the
    // check above refuses it.
    def.bandHeight = d.bandHeight.value_or(0);
    def.originY = d.originY;
    def.threads = d.threads;
    def.parallelMinimum = d.parallelMinimum;
    return std::make_unique<korvel::BroadPhase>(def);
}

// Runs `answer(i)` for each item of a batch, naming the item in the message
// of an exception it throws.
template <class Answer>
Hits eachItem(const char* items, std::size_t count, Answer&& answer) {
    Hits hits;
    hits.offsets.reserve(count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        // Only std::invalid_argument is rethrown with the item's name and index; other exceptions
        // pass through unchanged. Either way the hits gathered so far are dropped.
        try {
            answer(i, hits);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string(items) + "[" + std::to_string(i) + "]: " + e.what());
        }
        // The running total marks where this item's hits end: items that find 2, 0 and 3 hits push
        // 2, 2 and 5, so an item without hits repeats the previous offset.
        hits.offsets.push_back(static_cast<std::int64_t>(hits.handles.size()));
    }
    return hits;
}

template <class Hit>
void append(const std::vector<Hit>& found, Hits& hits) {
    // Handles and user data grow in step, so the same index in both arrays describes the same hit.
    for (const Hit& hit : found) {
        hits.handles.push_back(handleOf(hit.id));
        hits.userData.push_back(hit.userData);
    }
}

}  // namespace

BroadPhase::BroadPhase(const Definition& definition) : library(make(definition)) {}

Handle BroadPhase::add(const Box& box, const Options& o) {
    korvel::BoxOptions options;
    options.userData = o.userData;
    options.filter.category = o.category;
    options.filter.mask = o.mask;
    options.isStatic = o.isStatic;
    return handleOf(library->add(box, options));
}

void BroadPhase::addMany(const float* boxes, const std::uint64_t* userData, const std::uint64_t* filters,
                         const std::uint8_t* isStatic, std::size_t count, Handle* handles) {
    // Every box is checked before the first add, so one bad box leaves the structure as it was.
    for (std::size_t i = 0; i < count; ++i)
        if (!isValid(boxAt(boxes, i)))
            throw std::invalid_argument("add_many: box " + std::to_string(i) +
                                        " has a coordinate that is not finite, or min above max");
    // The library names at most 2^32 - 2 boxes, whatever the width of a handle.
    constexpr std::size_t mostBoxes = std::numeric_limits<std::uint32_t>::max() - 1;
    // Comparing with the room left avoids the sum size() + count, which could wrap around for a
    // huge count and pass.
    if (count > mostBoxes - library->size()) throw std::length_error("add_many: too many boxes");
    // With room for every box, no add below allocates, so none can fail.
    library->reserve(library->size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        Options o;
        if (userData) o.userData = userData[i];
        // Filters come as category and mask in turn, so box 3 uses elements 6 and 7. A null array
        // leaves the defaults of Options for every box.
        if (filters) o.category = filters[2 * i], o.mask = filters[2 * i + 1];
        if (isStatic) o.isStatic = isStatic[i] != 0;
        handles[i] = add(boxAt(boxes, i), o);
    }
}

void BroadPhase::move(Handle handle, const Box& box) { library->move(idOf(handle), box); }

void BroadPhase::moveMany(const Handle* handles, const float* boxes, std::size_t count) {
    // The cast of `boxes` below relies on this: box i must start exactly 4 * i floats into the
    // array, with no padding.
    static_assert(sizeof(Box) == 4 * sizeof(float), "a box is four packed floats");
    static_assert(sizeof(korvel::BoxId) == sizeof(Handle), "an id is its integer");
    std::vector<korvel::BoxId> ids(count);
    // The ids are copied bytewise into their own type instead of reading the handle array through
    // a cast pointer. The guard keeps null pointers of an empty batch away from memcpy.
    if (count) std::memcpy(ids.data(), handles, count * sizeof(Handle));
    try {
        library->move(ids.data(), reinterpret_cast<const Box*>(boxes), count);
    } catch (const std::invalid_argument& e) {
        // Scans the input again for the first box that fails isValid, to put its index in the
        // message.
        std::size_t bad = 0;
        while (bad < count && isValid(boxAt(boxes, bad))) ++bad;
        throw std::invalid_argument("move_many: box " + std::to_string(bad) + ": " + e.what());
    }
}

void BroadPhase::remove(Handle handle) { library->remove(idOf(handle)); }

void BroadPhase::removeMany(const Handle* handles, std::size_t count) {
    // Sorting a copy brings repeated handles together: 7, 3, 7 becomes 3, 7, 7. A repeat must be
    // caught here because the liveness check below would accept both copies, and the second
    // removal would then meet a box already gone. The caller's order stays untouched.
    std::vector<Handle> sorted(handles, handles + count);
    std::sort(sorted.begin(), sorted.end());
    if (const auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end())
        throw std::invalid_argument("remove_many: handle " + std::to_string(*twice) + " given twice");
    // All handles are checked before the first removal, so an unknown one leaves every box in
    // place.
    for (std::size_t i = 0; i < count; ++i)
        if (!library->isLive(idOf(handles[i])))
            throw std::out_of_range("remove_many: no live box " + std::to_string(handles[i]));
    for (std::size_t i = 0; i < count; ++i) library->remove(idOf(handles[i]));
}

void BroadPhase::clear() { library->clear(); }
void BroadPhase::reserve(std::size_t boxes) { library->reserve(boxes); }
void BroadPhase::step() { library->step(); }

namespace {
korvel::BoxPairList listOf(const korvel::BroadPhase& library, PairKind kind) {
    switch (kind) {
        case PairKind::current:
            return library.pairs();
        case PairKind::begun:
            return library.begun();
        case PairKind::ended:
            return library.ended();
    }
    // Reached only by a value that matches none of the cases, such as an integer cast to PairKind.
    throw std::logic_error("korvel: unknown pair list");
}
}  // namespace

std::size_t BroadPhase::pairCount(PairKind kind) const { return listOf(*library, kind).size(); }

// Pair i fills elements 2 * i and 2 * i + 1, so `pairs`, and `userData` unless null, need room for
// twice pairCount(kind) elements.
void BroadPhase::copyPairs(PairKind kind, Handle* pairs, std::uint64_t* userData) const {
    const korvel::BoxPairList list = listOf(*library, kind);
    std::size_t i = 0;
    for (const korvel::BoxPair& p : list) {
        pairs[2 * i] = handleOf(p.a);
        pairs[2 * i + 1] = handleOf(p.b);
        if (userData) userData[2 * i] = p.userDataA, userData[2 * i + 1] = p.userDataB;
        ++i;
    }
}

Hits BroadPhase::query(const float* areas, std::size_t count, const Match& match) const {
    // One vector serves all items: clearing it keeps its capacity, and append then sees only the
    // current item's hits.
    std::vector<korvel::BoxHit> found;
    return eachItem("areas", count, [&](std::size_t i, Hits& hits) {
        found.clear();
        library->query(boxAt(areas, i), found, filterOf(match));
        append(found, hits);
    });
}

Hits BroadPhase::queryPoint(const float* points, std::size_t count, const Match& match) const {
    std::vector<korvel::BoxHit> found;
    return eachItem("points", count, [&](std::size_t i, Hits& hits) {
        found.clear();
        library->queryPoint(points[2 * i], points[2 * i + 1], found, filterOf(match));
        append(found, hits);
    });
}

Hits BroadPhase::rayCast(const float* segments, std::size_t count, const Match& match) const {
    std::vector<korvel::CastHit> found;
    return eachItem("segments", count, [&](std::size_t i, Hits& hits) {
        found.clear();
        const float* s = segments + 4 * i;
        library->rayCast(s[0], s[1], s[2], s[3], found, filterOf(match));
        append(found, hits);
        // Fractions follow the order of the handles just appended, so the same index in both
        // arrays is the same hit.
        for (const korvel::CastHit& hit : found) hits.fractions.push_back(hit.fraction);
    });
}

Hits BroadPhase::boxCast(const float* casts, std::size_t count, const Match& match) const {
    std::vector<korvel::CastHit> found;
    return eachItem("casts", count, [&](std::size_t i, Hits& hits) {
        found.clear();
        // Each cast takes six floats, the box and then two more values: cast 1 starts at element 6
        // and its last two are elements 10 and 11.
        const float* c = casts + 6 * i;
        library->boxCast(Box{c[0], c[1], c[2], c[3]}, c[4], c[5], found, filterOf(match));
        append(found, hits);
        for (const korvel::CastHit& hit : found) hits.fractions.push_back(hit.fraction);
    });
}

void BroadPhase::rayCastFirst(const float* segments, std::size_t count, const Match& match, Handle* handles,
                              std::uint64_t* userData, float* fractions) const {
    // Results are collected here first and copied out after every cast has succeeded, so an
    // exception leaves the caller's arrays unwritten. eachItem serves only to name the failing
    // segment; the Hits it returns is discarded.
    std::vector<std::optional<korvel::CastHit>> nearest(count);
    eachItem("segments", count, [&](std::size_t i, Hits&) {
        const float* s = segments + 4 * i;
        nearest[i] = library->rayCastFirst(s[0], s[1], s[2], s[3], filterOf(match));
    });
    for (std::size_t i = 0; i < count; ++i) {
        // A miss gives noHit, 0 and NaN. User data of 0 may also belong to a real hit, so a miss
        // is told by the handle or the fraction.
        handles[i] = nearest[i] ? handleOf(nearest[i]->id) : noHit;
        userData[i] = nearest[i] ? nearest[i]->userData : 0;
        fractions[i] = nearest[i] ? nearest[i]->fraction : std::numeric_limits<float>::quiet_NaN();
    }
}

bool BroadPhase::isLive(Handle handle) const { return library->isLive(idOf(handle)); }
bool BroadPhase::isColliding(Handle handle) const { return library->isColliding(idOf(handle)); }
Box BroadPhase::box(Handle handle) const { return library->box(idOf(handle)); }

Options BroadPhase::options(Handle handle) const {
    const korvel::Filter f = library->filter(idOf(handle));
    return Options{library->userData(idOf(handle)), f.category, f.mask, library->isStatic(idOf(handle))};
}

void BroadPhase::setUserData(Handle handle, std::uint64_t userData) { library->setUserData(idOf(handle), userData); }
void BroadPhase::setFilter(Handle handle, std::uint64_t category, std::uint64_t mask) {
    // Starts from the box's present filter so that its group and body survive; only category and
    // mask are replaced.
    korvel::Filter filter = library->filter(idOf(handle));
    filter.category = category;
    filter.mask = mask;
    library->setFilter(idOf(handle), filter);
}
void BroadPhase::setStatic(Handle handle, bool isStatic) { library->setStatic(idOf(handle), isStatic); }
std::size_t BroadPhase::size() const { return library->size(); }

Statistics BroadPhase::statistics() const {
    const korvel::Layout layout = library->layout();
    const korvel::StepStats last = library->lastStep();
    // The values are matched to members by position, so their order must follow the declaration of
    // Statistics.
    return Statistics{library->size(),
                      pairCount(PairKind::current),
                      pairCount(PairKind::begun),
                      pairCount(PairKind::ended),
                      library->threads(),
                      layout.bandHeight,
                      layout.originY,
                      last.boxesAdded,
                      last.boxesRemoved,
                      last.boxesMoved,
                      last.threads,
                      last.stepNanoseconds,
                      last.bands,
                      last.settledBoxes,
                      library->byteCount(),
                      last.phases};
}

void BroadPhase::validate() const { library->validate(); }

}  // namespace korvel::python
