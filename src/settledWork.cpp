// The step's work on the settled boxes: their changes noted, the pairs that
// begin or end among them judged from their boxes as of the last step and
// now, moving boxes swept against them, the pairs of newcomers found, and
// their entries brought up to date when the step commits.

#include "check.h"
#include "geometry.h"
#include "impl.h"
#include "pairKey.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace korvel {

using namespace detail;

namespace {
constexpr std::uint8_t changedMarks = mark::moved | mark::gone;

// Two bounds whose Y ranges meet, and the least y of their intersection:
// the band that holds it owns their pair.
bool meetInY(const SettledEntry& a, const SettledEntry& b) { return std::max(a.minY, b.minY) <= std::min(a.maxY, b.maxY); }

inline unsigned overlapBit(const Box& a, const Box& b) {
    return bit(a.minX < b.maxX) & bit(b.minX < a.maxX) & bit(a.minY < b.maxY) & bit(b.minY < a.maxY);
}
// Whether a pair of settled boxes, one of them changed (their marks in
// `marked`), needs judging: without filters, only a pair that leaves while
// it collides, or whose overlap flips; with filters, every one. Decided
// without a branch on the parts of the test, which are as often true as not.
inline __attribute__((always_inline)) unsigned mayFlip(bool unfiltered, std::uint8_t marked, const Box& beforeA, const Box& beforeB, const Box& nowA,
                 const Box& nowB) {
    const unsigned before = overlapBit(beforeA, beforeB), now = overlapBit(nowA, nowB);
    const unsigned gone = bit((marked & mark::gone) != 0);
    return bit(!unfiltered) | (gone & before) | (~gone & (before ^ now) & 1u);
}

// A walk over a band's entries reads each one's mark and, when it moved,
// its box as of now, both by handle, that is at random: fetched this many
// entries ahead (in the walk itself, as fetchForChange says why).
constexpr std::size_t walkAhead = 16;

// The mark and box of the entry walkAhead after entry i of a walk, if any.
template <class Marks, class Slots>
inline __attribute__((always_inline)) void fetchWalkAhead(const SettledList& list, std::size_t i, const Marks& marks,
                                                          const Slots& slots) {
    if (i + walkAhead >= list.size()) return;
    __builtin_prefetch(&marks[list[i + walkAhead].handle]);
    __builtin_prefetch(&slots[list[i + walkAhead].handle].box);
}

// A band whose every change of this step is recorded: each can search its
// neighbours, and the commit write it where the search found it. Else the
// band is swept whole, and walked whole by the commit.
bool recordedAll(const Band& band) { return band.changes.size() == band.changeCount; }
}  // namespace

// The box is noted for the step (a box whose entries leave with its entry as
// of the last step, since the index of its bound is let go), and its entry
// as of the last step recorded in every band it is in while the band has
// few changes, and the step few in all (a quarter of the settled boxes
// changed, most bands will be swept whole: recording for them would be
// wasted); entries that leave make their bands refresh.
void BandSweep::Impl::noteSettledChange(Handle h, const Slot& s, std::uint8_t what) {
    const SettledBox& b = settled.boxes[s.stamp];
    const SettledEntry record = settledEntryOf(b.bound, b.box, h, b.slack);
    const bool fewInStep = 4 * settledChangeCount() < settled.boxes.size();
    if (what == mark::moved) {
        settledMoved.push_back(h);
    } else {
        settledLeavingLevels.push_back(s.level);
        settledLeaving.push_back(record);
        // Its record is let go at the commit: until then the queries may
        // read its box as of the last step there.
        settledLeavingRecords.push_back(s.stamp);
    }
    marks[h] |= what;
    for (std::int64_t i = s.lo; i <= s.lo + s.span; ++i) {
        const std::uint32_t id = table.idOf(s.level, i);
        Band& band = table.bands[id];
        ++band.changeCount;
        if (fewInStep && !band.manyChanged() && band.changes.size() + 1 == band.changeCount)
            band.changes.push_back(record);
        else if (!band.changes.empty())
            band.changes.clear();
        if (!band.inChanged) {
            band.inChanged = true;
            changedBands.push_back(id);
        }
        if (what == mark::gone) {
            band.settledDirty = true;
            table.touch(id);
        }
    }
}

const Filter& BandSweep::Impl::filterBefore(Handle h) const {
    if (!(marks[h] & mark::refiltered)) return filters.of(h);
    const auto it = std::lower_bound(refiltered.begin(), refiltered.end(), h,
                                     [](const std::pair<Handle, Filter>& r, Handle key) { return r.first < key; });
    KORVEL_ASSERT(it != refiltered.end() && it->first == h);
    return it->second;
}

// A pair of two boxes settled at the last step, one of them changed (their
// marks or'ed in `marked`): whether it collided then, from their boxes and
// filters of then, and now.
void BandSweep::Impl::judge(const SettledEntry& a, const SettledEntry& b, const Box& nowA, const Box& nowB,
                            std::uint8_t marked, SettledFound& out) const {
    const Handle ha = a.handle, hb = b.handle;
    const bool before = overlaps(a.box, b.box) &&
                        (refiltered.empty() ? pairFilter().allows(ha, hb) : shouldCollide(filterBefore(ha), filterBefore(hb)));
    if (marked & mark::gone) {
        if (before) out.gone.push_back(keyOf(ha, hb));
        return;
    }
    const bool now = overlaps(nowA, nowB) && pairFilter().allows(ha, hb);
    if (now != before) (now ? out.begun : out.ended).push_back(keyOf(ha, hb));
}

// The slack rules. A box that takes its box as of now `nowA` as its new
// reference in this step (moved out of its slack, re-filtered, or
// settling), beside a settled entry `e` whose bound overlaps its own (e's
// marks of this step in `marksE`): its share of slack there, the least of
// which is its slack. When e takes a new reference too, each may have half
// of the margin of their boxes as of now (a moved e's share noted here, a
// newcomer takes its own); else it takes what e's slack leaves of the
// margin with e's reference, at most half of it, and when e's slack leaves
// nothing, it takes none and e's slack is claimed.
float BandSweep::Impl::slackBeside(const Box& nowA, const SettledEntry& e, const Box& nowE, std::uint8_t marksE,
                                   SettledFound& out) const {
    // A box that left its bound and settles again in the step is a newcomer
    // in the lists the newcomers meet; the settled changes' marks, which
    // meet its old entries, hold no newcomer mark.
    if (!(marksE & mark::newcomer) && (marksE & mark::gone)) return std::numeric_limits<float>::max();  // no rule
    if (marksE & (mark::moved | mark::newcomer)) {
        const float half = floatDown(marginOf(nowA, nowE) / 2);
        if (marksE & mark::moved) noteShare(e.handle, half, out);
        return half;
    }
    const double margin = marginOf(nowA, e.box), left = roundedDown(margin - e.slack);
    if (left >= 0) return floatDown(std::min(left, margin / 2));
    out.claims.push_back({e.handle, margin, marginOf(nowA, nowE)});
    return 0;
}

namespace {
// Whether the band whose least y is `top` owns the pair of two of its
// entries: it holds the top of their bounds' intersection.
bool ownedBy(float top, const SettledEntry& a, const SettledEntry& b) {
    return (bit(meetInY(a, b)) & bit(std::max(a.minY, b.minY) >= top)) != 0;
}
}  // namespace

// A band where many changed: every pair of its entries with a changed box,
// each entry's box as of now and marks read once into columns. In a list,
// each entry meets the entries after it that start within its reach in
// vector lanes (findDeciding); only the pairs that may flip are judged.
void BandSweep::Impl::sweepChangedBand(const Band& band, SettledFound& out) const {
    const SettledEntries& lists = band.settled;
    const float top = band.top;
    constexpr std::size_t pad = SettledColumns::pad;
    // The narrow list's entries, a pad, the wide list's, a pad.
    const std::size_t narrow = lists.narrow.size(), wideAt = narrow + pad;
    SettledColumns& columns = out.columns;
    columns.resize(wideAt + lists.wide.size() + pad);
    std::size_t k = 0;
    bool anyMoved = false;  // else no entry here takes a new reference: no slack to share
    const SettledColumns::Writer to = columns.writer();
    lists.forEachList([&](const SettledList& list, float) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            fetchWalkAhead(list, i, marks, slots);
            const SettledEntry& e = list[i];
            const std::uint8_t all = marks[e.handle];
            anyMoved |= (all & mark::moved) != 0;
            to.set(k++, e, (all & mark::nowInSlot) ? slots[e.handle].box : e.box, all & changedMarks);
        }
        columns.padAt(k);
        k += pad;
    });
    const bool unfiltered = filters.filtered() == 0 && refiltered.empty();
    const auto judgeAt = [&](const SettledEntry& a, std::size_t i, const SettledEntry& b, std::size_t j) {
        const std::uint8_t m = static_cast<std::uint8_t>(columns.marked[i] | columns.marked[j]);
        const Box nowA = columns.nowAt(i), nowB = columns.nowAt(j);
        const unsigned owned = bit(m != 0) & bit(std::max(a.minY, b.minY) <= std::min(a.maxY, b.maxY)) &
                               bit(std::max(a.minY, b.minY) >= top);
        if (owned & mayFlip(unfiltered, m, a.box, b.box, nowA, nowB)) judge(a, b, nowA, nowB, m, out);
    };
    // A list at `offset` in the columns, each entry against those after it.
    const auto sweepList = [&](const SettledList& list, std::size_t offset) {
        findDeciding(simdLevel(), columns, list, offset, top, unfiltered);
        for (const std::uint64_t pair : columns.deciding) {
            const auto i = static_cast<std::size_t>(pair >> 32), j = static_cast<std::size_t>(pair & 0xffffffffu);
            judge(list[i - offset], list[j - offset], columns.nowAt(i), columns.nowAt(j),
                  static_cast<std::uint8_t>(columns.marked[i] | columns.marked[j]), out);
        }
    };
    sweepList(lists.narrow, 0);
    sweepList(lists.wide, wideAt);
    std::size_t from = 0;
    for (std::size_t i = 0; i < narrow && !lists.wide.empty(); ++i) {
        const SettledEntry& a = lists.narrow[i];
        from = firstReaching(lists.wide, from, a.minX, lists.wideWidth);
        for (std::size_t j = from; j < lists.wide.size() && lists.wide[j].minX < a.maxX; ++j)
            judgeAt(a, i, lists.wide[j], wideAt + j);
    }
    if (anyMoved) shareSlacksInBand(band, out);
}

// The slack rules for the pairs of a band swept whole (its columns laid out
// in `out`): every pair the band owns of entries whose bounds overlap,
// one of them moved and not leaving.
void BandSweep::Impl::shareSlacksInBand(const Band& band, SettledFound& out) const {
    const SettledEntries& lists = band.settled;
    const SettledColumns& columns = out.columns;
    const std::size_t wideAt = lists.narrow.size() + SettledColumns::pad;
    const auto rule = [&](const SettledEntry& a, std::size_t i, const SettledEntry& b, std::size_t j) {
        const auto ma = static_cast<std::uint8_t>(columns.marked[i]), mb = static_cast<std::uint8_t>(columns.marked[j]);
        if (!((ma | mb) & mark::moved) || a.minX > b.maxX || b.minX > a.maxX || !ownedBy(band.top, a, b)) return;
        if (ma == mark::moved)
            noteShare(a.handle, slackBeside(columns.nowAt(i), b, columns.nowAt(j), mb, out), out);
        else if (mb == mark::moved)
            noteShare(b.handle, slackBeside(columns.nowAt(j), a, columns.nowAt(i), ma, out), out);
    };
    // Within each list, and between the narrow list and the wide one.
    const auto within = [&](const SettledList& list, std::size_t offset) {
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = i + 1; j < list.size() && list[j].minX <= list[i].maxX; ++j)
                rule(list[i], offset + i, list[j], offset + j);
    };
    within(lists.narrow, 0);
    within(lists.wide, wideAt);
    std::size_t from = 0;
    for (std::size_t i = 0; i < lists.narrow.size() && !lists.wide.empty(); ++i) {
        const SettledEntry& a = lists.narrow[i];
        from = firstReaching(lists.wide, from, a.minX, lists.wideWidth);
        for (std::size_t j = from; j < lists.wide.size() && lists.wide[j].minX <= a.maxX; ++j)
            rule(a, i, lists.wide[j], wideAt + j);
    }
}


namespace {
void sortChanges(Band& band) {
    std::sort(band.changes.begin(), band.changes.end(),
              [](const SettledEntry& l, const SettledEntry& r) { return l.minX < r.minX; });
}
// Where in `list` the search for the entries that may reach `change` starts.
float searchKey(const SettledEntry& change, float width) { return subtractDown(change.minX, width); }
}  // namespace

// The entries where the search of a band's change will start, and what the
// search reads of the change itself, fetched ahead.
//
// The fetches are written here, not in a function of their own: a compiler
// may take a function that only fetches for one without effect, and drop it.
void BandSweep::Impl::fetchForChange(const Band& band, std::size_t c) const {
    const SettledEntry& change = band.changes[c];
    // Its own mark and box as of now.
    __builtin_prefetch(&marks[change.handle]);
    __builtin_prefetch(&slots[change.handle].box);
    band.settled.forEachList([&](const SettledList& list, float width) {
        const std::size_t n = list.size(), at = expectedAbove(list, searchKey(change, width));
        // The window a change meets, about its own width and the list's
        // widest on either side of it, is a few entries of 36 bytes: about
        // two to a cache line.
        constexpr std::size_t entriesAfter = 6;
        for (std::size_t k = at > 0 ? at - 1 : 0; k < n && k <= at + entriesAfter; k += 2) __builtin_prefetch(&list[k]);
    });
}

// Bands where few changed, in a row: each change, in order of its bound,
// searches the entries near it, and notes where its own entry is. The
// search starts where the spread of the list puts it, and the entries there
// are fetched some changes ahead, across the bands of the row, so that the
// cache misses on bands not met since the last step overlap instead of
// following one another.
void BandSweep::Impl::searchChanges(Band* const* bands, std::size_t count, SettledFound& out) const {
    constexpr std::size_t ahead = 16;
    std::size_t fetchBand = 0, fetchAt = 0;
    const auto fetchNext = [&] {
        while (fetchBand < count && fetchAt >= bands[fetchBand]->changes.size()) ++fetchBand, fetchAt = 0;
        if (fetchBand == count) return;
        // A band's changes are sorted when first met, before any is fetched.
        if (fetchAt == 0) sortChanges(*bands[fetchBand]);
        fetchForChange(*bands[fetchBand], fetchAt++);
    };
    for (std::size_t k = 0; k < ahead; ++k) fetchNext();
    const bool unfiltered = filters.filtered() == 0 && refiltered.empty();
    for (std::size_t b = 0; b < count; ++b) {
        Band& band = *bands[b];
        const SettledList& changes = band.changes;
        band.movedAt.assign(changes.size(), Band::noPosition);
        const float top = band.top;
        // Per list: where the last search started, and the first change
        // that may be met from there.
        std::size_t from[2] = {0, 0}, firstChange[2] = {0, 0};
        for (std::size_t c = 0; c < changes.size(); ++c) {
            fetchNext();
            const SettledEntry& change = changes[c];
            const Box& nowC = current(change);
            const std::uint8_t own = marks[change.handle] & changedMarks;
            const bool takesReference = own == mark::moved;
            unsigned which = 0;
            band.settled.forEachList([&](const SettledList& list, float width) {
                const float key = searchKey(change, width);
                std::size_t j = from[which] = firstAboveNear(list, from[which], expectedAbove(list, key), key);
                // Which entries met changed: the changes are the band's
                // changed entries as of the last step, sorted by minX as the
                // entries are, so a walk beside them finds each among those
                // of its minX, without reading the marks of the others.
                std::size_t q = firstChange[which];
                while (q < changes.size() && !(changes[q].minX > key)) ++q;
                firstChange[which] = q;
                for (; j < list.size() && list[j].minX < change.maxX; ++j) {
                    const SettledEntry& e = list[j];
                    while (q < changes.size() && changes[q].minX < e.minX) ++q;
                    bool changed = false;
                    for (std::size_t r = q; r < changes.size() && changes[r].minX == e.minX; ++r)
                        changed |= changes[r].handle == e.handle;
                    const bool self = e.handle == change.handle;
                    if (self) band.movedAt[c] = static_cast<std::uint32_t>(j) | (which ? Band::inWide : 0);
                    // The pairs this band owns with another entry whose bound
                    // reaches the change's; of two changed boxes, the lower
                    // handle judges. Decided without a branch on the parts,
                    // which are as often true as not.
                    const std::uint8_t m = changed ? marks[e.handle] & changedMarks : 0;
                    if (!(bit(!self) & bit(change.minX <= e.maxX) & bit(ownedBy(top, change, e)) &
                          (bit(m == 0) | bit(e.handle > change.handle))))
                        continue;
                    // An entry with no slack cannot have moved unless it changed.
                    const bool inSlot = (m & mark::moved) || (e.slack > 0 && (marks[e.handle] & mark::nowInSlot));
                    const Box& nowE = inSlot ? slots[e.handle].box : e.box;
                    if (mayFlip(unfiltered, m | own, change.box, e.box, nowC, nowE)) judge(change, e, nowC, nowE, m | own, out);
                    if (takesReference) noteShare(change.handle, slackBeside(nowC, e, nowE, m, out), out);
                }
                ++which;
            });
        }
    }
}

// The pairs of a changed box with settled boxes of the other levels, owned
// by the band of the other box's level that holds the top of the bounds'
// intersection.
void BandSweep::Impl::settledEventsAcross(const SettledEntry& change, unsigned own, SettledFound& out) const {
    const std::int64_t lo0 = math.band0(change.minY), hi0 = math.band0(change.maxY);
    for (unsigned level = 0; level < levelCount; ++level) {
        if (level == own || table.levels[level].order.empty()) continue;
        table.forBandsIn(level, BandMath::atLevel(lo0, level), BandMath::atLevel(hi0, level), [&](const Band& band) {
            const Owner owner{math, level, band.index};
            band.settled.forEachList([&](const SettledList& list, float width) {
                for (std::size_t j = firstReaching(list, 0, change.minX, width);
                     j < list.size() && list[j].minX < change.maxX; ++j) {
                    const SettledEntry& e = list[j];
                    const std::uint8_t m = marks[e.handle] & changedMarks, own = marks[change.handle] & changedMarks;
                    if (m && e.handle < change.handle) continue;
                    if (!(change.minX <= e.maxX && meetInY(change, e) && owner.owns(std::max(change.minY, e.minY))))
                        continue;
                    const Box &nowC = current(change), &nowE = current(e);
                    judge(change, e, nowC, nowE, m | own, out);
                    if (own == mark::moved) noteShare(change.handle, slackBeside(nowC, e, nowE, m, out), out);
                }
            });
        });
    }
}

void BandSweep::Impl::settledEvents(std::size_t liveCount) {
    for (SettledFound& f : settledFound) f.clear();
    // Bands where few changed are searched in runs of those next to each
    // other in the list, so that the fetches ahead run on from one to the next.
    parallelFor(static_cast<std::uint32_t>(changedBands.size()), liveCount,
                [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                    SettledFound& out = settledFound[worker];
                    constexpr std::size_t runLength = 32;
                    Band* run[runLength];
                    std::size_t inRun = 0;
                    for (std::uint32_t i = begin; i < end; ++i) {
                        Band& band = table.bands[changedBands[i]];
                        if (band.manyChanged() || !recordedAll(band)) {
                            sweepChangedBand(band, out);
                            continue;
                        }
                        run[inRun++] = &band;
                        if (inRun == runLength) searchChanges(run, std::exchange(inRun, 0), out);
                    }
                    searchChanges(run, inRun, out);
                });
    if (levelsInUse() < 2) return;
    const std::size_t moved = settledMoved.size();
    parallelFor(static_cast<std::uint32_t>(settledChangeCount()), liveCount,
                [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                    for (std::uint32_t i = begin; i < end; ++i) {
                        if (i >= moved) {
                            settledEventsAcross(settledLeaving[i - moved], settledLeavingLevels[i - moved], settledFound[worker]);
                            continue;
                        }
                        const Slot& s = slots[settledMoved[i]];
                        const SettledBox& b = settled.boxes[s.stamp];
                        settledEventsAcross(settledEntryOf(b.bound, b.box, settledMoved[i]), s.level, settledFound[worker]);
                    }
                });
}

// Moving entries against settled ones: each entry of the shorter list meets
// the entries of the longer that start within reach of it, searched by the
// bounds and tested on the settled boxes as they are now. A few moving
// entries among many settled ones (boxes moving over a floor of static
// ones) start each search where the spread of the list puts it: a search
// from the last one would cross, in cache misses, most of what lies
// between them; where each search starts is fetched a few searches ahead.
void BandSweep::Impl::sweepMovingSettled(const EntryList& moving, float movingWidth, const SettledList& list, float width,
                                         const Owner& owner, const PairFilter& filter, Found& out) const {
    if (moving.empty() || list.empty()) return;
    const auto test = [&](const Entry& a, const SettledEntry& b) {
        const Box& box = current(b);
        if (a.minX < box.maxX && box.minX < a.maxX && a.minY < box.maxY && box.minY < a.maxY &&
            owner.owns(std::max(a.minY, b.minY)) && filter.allows(a.handle, b.handle))
            out.push(keyOf(a.handle, b.handle));
    };
    std::size_t from = 0;
    if (moving.size() <= list.size()) {
        constexpr std::size_t sparse = 8;  // settled entries a moving one, above which the spread is used
        constexpr std::size_t ahead = 4;
        const bool few = moving.size() * sparse < list.size();
        const auto keyAt = [&](std::size_t i) { return subtractDown(moving[i].minX, width); };
        // Where the searches of the next `ahead` moving entries start, by i % ahead.
        std::array<std::size_t, ahead> starts{};
        const auto foresee = [&](std::size_t i) {
            starts[i % ahead] = expectedAbove(list, keyAt(i));
            __builtin_prefetch(&list[starts[i % ahead]]);
        };
        for (std::size_t i = 0; few && i < ahead && i < moving.size(); ++i) foresee(i);
        for (std::size_t i = 0; i < moving.size(); ++i) {
            const Entry& a = moving[i];
            const float key = keyAt(i);
            if (few) {
                from = firstAboveNear(list, from, starts[i % ahead], key);
                if (i + ahead < moving.size()) foresee(i + ahead);
            } else {
                from = firstAbove(list, from, key);
            }
            std::size_t j = from;
            for (; j < list.size() && list[j].minX < a.maxX; ++j) test(a, list[j]);
            out.candidates += j - from;
        }
        return;
    }
    for (const SettledEntry& b : list) {
        from = firstReaching(moving, from, b.minX, movingWidth);
        std::size_t j = from;
        for (; j < moving.size() && moving[j].minX < b.maxX; ++j) test(moving[j], b);
        out.candidates += j - from;
    }
}

// The newcomers of a band, sorted (in settledScratch, and the wide ones in
// wideScratch once merged), against every settled entry of the band: the
// pairs the band owns (the top of the bounds' intersection lies in it); of
// two newcomers, the lower handle keeps the pair. Each newcomer's entry
// takes the least of its shares of slack beside the entries here whose
// bounds its box, grown by the most slack it may take, overlaps (it can
// reach no other), and its record the least of those of all its entries
// and levels when the step commits.
void BandSweep::Impl::newcomersInBand(Band& band, SettledFound& out) {
    const PairFilter filter = pairFilter();
    const float top = band.top;
    const auto meet = [&](const SettledList& newcomers) {
        Vector<float>& slacks = out.newcomerSlacks;
        Vector<SettledEntry*>& selves = out.newcomerEntries;
        // A newcomer's entry starts with its record's slack: its cap, or
        // none for a static box.
        slacks.resize(newcomers.size());
        for (std::size_t k = 0; k < newcomers.size(); ++k) slacks[k] = newcomers[k].slack;
        selves.assign(newcomers.size(), nullptr);
        band.settled.forEachList([&](SettledList& list, float width) {
            std::size_t from = 0;
            // The entries before `fetched` have had their marks (read at
            // random, by handle) fetched, 16 entries ahead of the walk: the
            // next newcomers' walks overlap this one, so each entry is
            // fetched once.
            std::size_t fetched = 0;
            for (std::size_t k = 0; k < newcomers.size(); ++k) {
                const SettledEntry& n = newcomers[k];
                const bool takesNone = n.slack == 0;
                const Box reach = grownBy(n.box, slacks[k]);
                from = firstReaching(list, from, n.minX, width);
                fetched = std::max(fetched, from);
                for (std::size_t j = from; j < list.size() && list[j].minX < n.maxX; ++j) {
                    for (const std::size_t ahead = std::min(list.size(), j + 16); fetched < ahead; ++fetched)
                        __builtin_prefetch(&marks[list[fetched].handle]);
                    const SettledEntry& e = list[j];
                    if (e.handle == n.handle) selves[k] = &list[j];
                    const Box other{e.minX, e.minY, e.maxX, e.maxY};
                    if (e.handle == n.handle || !overlaps(reach, other)) continue;
                    const std::uint8_t m = marks[e.handle];
                    const Box& now = current(e);
                    // A newcomer without slack only keeps its neighbours'
                    // slacks within the rule; two newcomers share theirs.
                    if (!takesNone || !(m & mark::newcomer))
                        slacks[k] = std::min(slacks[k], slackBeside(n.box, e, now, m, out));
                    if (!overlaps(n.box, other) || ((m & mark::newcomer) && e.handle < n.handle)) continue;
                    if (ownedBy(top, n, e) && overlaps(n.box, now) && filter.allows(n.handle, e.handle))
                        out.newcomers.push_back(keyOf(n.handle, e.handle));
                }
            }
        });
        for (std::size_t k = 0; k < newcomers.size(); ++k) {
            constexpr std::size_t ahead = 8;
            if (k + ahead < newcomers.size() && newcomers[k + ahead].slack != 0)
                __builtin_prefetch(&slots[newcomers[k + ahead].handle]);
            const SettledEntry& n = newcomers[k];
            if (n.slack == 0) continue;
            const Slot& s = slots[n.handle];
            SettledEntry& own = selves[k] ? *selves[k] : entryIn(band, Box{n.minX, n.minY, n.maxX, n.maxY}, n.handle);
            own.slack = slacks[k];
            // A box in one band has all its shares of its level here: its
            // record is this band's alone in the step.
            if (s.span == 0)
                settled.boxes[s.stamp].slack = std::min(settled.boxes[s.stamp].slack, slacks[k]);
            else
                out.shares.push_back({s.stamp, slacks[k]});
        }
    };
    meet(band.settledScratch);
    meet(band.wideScratch);
}

// A newcomer meets the settled boxes of the other levels whose bounds its
// box, grown by the most slack it may take, overlaps; its pairs with those
// its box overlaps are kept in the
// band of their level that holds the top of the intersection of its box
// with their bounds; of two newcomers, the lower handle keeps the pair.
void BandSweep::Impl::findNewcomerPairs(Handle h, Found& out, SettledFound& slackOut) const {
    const Box& box = slots[h].box;
    float slack = slots[h].isStatic() ? 0 : slackCap(box);
    const bool takesNone = slack == 0;
    const Box reach = grownBy(box, slack);
    const std::int64_t lo0 = math.band0(reach.minY), hi0 = math.band0(reach.maxY);
    const PairFilter filter = pairFilter();
    for (unsigned level = 0; level < levelCount; ++level) {
        if (level == slots[h].level || table.levels[level].order.empty()) continue;
        table.forBandsIn(level, BandMath::atLevel(lo0, level), BandMath::atLevel(hi0, level), [&](const Band& band) {
            const Owner owner{math, level, band.index};
            band.settled.forEachList([&](const SettledList& list, float width) {
                for (std::size_t j = firstReaching(list, 0, reach.minX, width); j < list.size() && list[j].minX < reach.maxX;
                     ++j) {
                    const SettledEntry& e = list[j];
                    const Box other{e.minX, e.minY, e.maxX, e.maxY};
                    if (!overlaps(reach, other)) continue;
                    const std::uint8_t m = marks[e.handle];
                    const Box& now = current(e);
                    // As in the newcomers' own bands: see newcomersInBand.
                    if (!takesNone || !(m & mark::newcomer)) slack = std::min(slack, slackBeside(box, e, now, m, slackOut));
                    if (!overlaps(box, other) || ((m & mark::newcomer) && e.handle < h)) continue;
                    if (overlaps(box, now) && owner.owns(std::max(box.minY, e.minY)) && filter.allows(h, e.handle))
                        out.push(keyOf(h, e.handle));
                }
            });
        });
    }
    if (!takesNone) noteShare(h, slack, slackOut);
}

// The newcomers' pairs: those found in their bands, and those across levels.
void BandSweep::Impl::newcomerPairs(std::size_t liveCount) {
    newcomerKeys.clear();
    if (newcomers.empty()) return;
    if (levelsInUse() > 1) {
        for (Found& f : found) f.used = 0;
        parallelFor(static_cast<std::uint32_t>(newcomers.size()), liveCount,
                    [&](std::uint32_t begin, std::uint32_t end, unsigned worker) {
                        for (std::uint32_t i = begin; i < end; ++i)
                            findNewcomerPairs(newcomers[i], found[worker], settledFound[worker]);
                    });
        collectKeys(newcomerKeys);
    }
    for (const SettledFound& f : settledFound) newcomerKeys.insert(newcomerKeys.end(), f.newcomers.begin(), f.newcomers.end());
    sortKeys(newcomerKeys, liveCount);
}

namespace {
// The entry at a position the step noted, fetched to be written.
void fetchAt(const SettledEntries& lists, std::uint32_t at) {
    if (at == Band::noPosition) return;
    const SettledList& list = (at & Band::inWide) ? lists.wide : lists.narrow;
    __builtin_prefetch(&list[at & ~Band::inWide].box, 1);
}
}  // namespace

// A settled box's entry in one of its bands, found by its bound.
SettledEntry& BandSweep::Impl::entryIn(Band& band, const Box& bound, Handle h) const noexcept {
    SettledList& list = widerThan(bound.minX, bound.maxX, wideLimit(band)) ? band.settled.wide : band.settled.narrow;
    std::size_t i = firstAbove(list, 0, std::nextafter(bound.minX, -std::numeric_limits<float>::infinity()));
    while (i < list.size() && list[i].handle != h) ++i;
    KORVEL_ASSERT(i < list.size());
    return list[i];
}

// The step succeeded: each box that took a new reference has the least of
// its shares and its cap as its slack (a newcomer's record started from its
// cap), and the claims are settled.
void BandSweep::Impl::settleSlacks() noexcept {
    for (const Handle h : settledMoved) settled.boxes[slots[h].stamp].slack = slackCap(slots[h].box);
    for (const SettledFound& f : settledFound)
        for (std::size_t i = 0; i < f.shares.size(); ++i) {
            // The records are far apart: each fetched some ahead.
            constexpr std::size_t ahead = 16;
            if (i + ahead < f.shares.size()) __builtin_prefetch(&settled.boxes[f.shares[i + ahead].record].slack, 1);
            float& slack = settled.boxes[f.shares[i].record].slack;
            slack = std::min(slack, f.shares[i].slack);
        }
    for (const SettledFound& f : settledFound)
        for (const SlackClaim& claim : f.claims) settleClaim(claim);
}

// A neighbour whose slack is claimed keeps its reference with the slack
// claimed, if its box is still within that; else its box as of now becomes
// its reference, with its slack less the distance it moved from the old one
// (which keeps the rule with every other neighbour), and at most what the
// claim leaves it. Claims on one box are settled one after the other, each
// against the reference the box has then.
void BandSweep::Impl::settleClaim(const SlackClaim& claim) noexcept {
    const Handle h = claim.handle;
    const Slot& s = slots[h];
    SettledBox& b = settled.boxes[s.stamp];
    const Box& now = s.box;
    const float kept = floatDown(std::min<double>(b.slack, claim.keep));
    float slack;
    if (sameBox(b.box, now)) {
        slack = std::min(b.slack, floatDown(claim.anew));
    } else if (withinSlack(b.box, kept, now)) {
        slack = kept;
    } else {
        const double left = roundedDown(b.slack - farthestFrom(b.box, now));
        slack = floatDown(std::max(0.0, std::min(left, claim.anew)));
        b.box = now;
        marks[h] = static_cast<std::uint8_t>(marks[h] & ~mark::stale);
    }
    b.slack = slack;
    for (std::int64_t i = s.lo; i <= s.lo + s.span; ++i) {
        SettledEntry& e = entryIn(table.bands[table.idOf(s.level, i)], b.bound, h);
        e.box = b.box;
        e.slack = slack;
    }
}

// The step succeeded: the boxes that moved out of their slacks (or were
// re-filtered) are written into their entries and records, their boxes as
// of this step their references, with the slacks settled. A band where
// many moved is walked whole; else each entry is where the step found it,
// or, in lists made anew, found again by its bound.
void BandSweep::Impl::refreshMovedEntries() noexcept {
    // The records and entries are far apart: each fetched some ahead.
    constexpr std::size_t ahead = 8;
    for (std::size_t c = 0; c < settledMoved.size(); ++c) {
        if (c + ahead < settledMoved.size()) __builtin_prefetch(&settled.boxes[slots[settledMoved[c + ahead]].stamp], 1);
        const Handle h = settledMoved[c];
        SettledBox& b = settled.boxes[slots[h].stamp];
        b.box = slots[h].box;
    }
    const auto write = [&](SettledEntry& e) {
        e.box = slots[e.handle].box;
        e.slack = settled.boxes[slots[e.handle].stamp].slack;
    };
    for (const std::uint32_t id : changedBands) {
        Band& band = table.bands[id];
        SettledEntries& lists = band.settled;
        // Bands with many changes kept no record of them (and may have
        // grown since): walked whole.
        if (!recordedAll(band)) {
            lists.forEachList([&](SettledList& list, float) {
                for (std::size_t i = 0; i < list.size(); ++i) {
                    fetchWalkAhead(list, i, marks, slots);
                    if (marks[list[i].handle] & mark::moved) write(list[i]);
                }
            });
            continue;
        }
        for (std::size_t c = 0; c < band.changes.size(); ++c) {
            if (c + ahead < band.changes.size() && !band.settledSaved) fetchAt(lists, band.movedAt[c + ahead]);
            const SettledEntry& change = band.changes[c];
            if (!(marks[change.handle] & mark::moved)) continue;
            // Lists made anew in this step hold the entries elsewhere.
            const std::uint32_t at = band.settledSaved ? Band::noPosition : band.movedAt[c];
            if (at == Band::noPosition) {
                write(entryIn(band, Box{change.minX, change.minY, change.maxX, change.maxY}, change.handle));
                continue;
            }
            SettledList& list = (at & Band::inWide) ? lists.wide : lists.narrow;
            std::size_t i = at & ~Band::inWide;
            while (i < list.size() && list[i].handle != change.handle) ++i;
            KORVEL_ASSERT(i < list.size());
            write(list[i]);
        }
    }
}

// The settled boxes' part of a step's commit: the slacks first, which the
// entries of the boxes that took new references then take with their boxes.
void BandSweep::Impl::commitSettled() noexcept {
    settleSlacks();
    refreshMovedEntries();
    endSettledStep();
}

// The step failed: the boxes whose entries were to leave are settled again
// in their records, so that the queries find their boxes as of the last
// step until the next step lays the bands out anew.
void BandSweep::Impl::restoreLeaving() noexcept {
    for (std::size_t i = 0; i < settledLeavingRecords.size(); ++i) {
        Slot& s = slots[settledLeaving[i].handle];
        s.kind = Kind::Settled;
        s.stamp = settledLeavingRecords[i];
    }
}

// Before the bands are laid out anew: every entry holds its box as of the
// last step, for the queries while the step runs, as its record goes.
void BandSweep::Impl::writeLastBoxes() noexcept {
    for (Band& band : table.bands)
        band.settled.forEachList([&](SettledList& list, float) {
            for (SettledEntry& e : list) e.box = lastBox(e);
        });
}

// Forgets the step's marks and changes, keeping the re-filtered boxes' only
// until now, and lets the records of the boxes that left go.
void BandSweep::Impl::endSettledStep() noexcept {
    for (const Handle h : settledMoved) marks[h] = 0;
    for (const SettledEntry& c : settledLeaving) marks[c.handle] = 0;
    for (const Handle h : newcomers) marks[h] = 0;
    for (const auto& r : refiltered) marks[r.first] &= mark::stale;
    for (const std::uint32_t index : settledLeavingRecords) settled.release(index);
    for (const std::uint32_t id : changedBands) {
        Band& band = table.bands[id];
        Band::keepSmall(band.changes);
        Band::keepSmall(band.movedAt);
        band.changeCount = 0;
        band.inChanged = false;
    }
    settledMoved.clear();
    settledLeaving.clear();
    settledLeavingLevels.clear();
    settledLeavingRecords.clear();
    newcomers.clear();
    changedBands.clear();
    refiltered.clear();
}

}  // namespace korvel
