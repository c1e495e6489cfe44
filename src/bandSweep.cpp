#include <korvel/bandSweep.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace korvel {
namespace {

constexpr std::uint32_t noBand = std::numeric_limits<std::uint32_t>::max();
// Bands a worker takes at a time.
constexpr std::uint32_t bandChunk = 8;

std::uint64_t keyOf(std::uint32_t a, std::uint32_t b) {
    return a < b ? (std::uint64_t{a} << 32) | b : (std::uint64_t{b} << 32) | a;
}

}  // namespace

// A fixed set of threads that run one job at a time with the caller.
struct BandSweep::Workers {
    explicit Workers(unsigned extra) {
        for (unsigned i = 1; i <= extra; ++i) threads.emplace_back([this, i] { loop(i); });
    }
    ~Workers() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& t : threads) t.join();
    }

    // Runs job(0) here and job(1..n) on the workers; returns when all are done.
    void run(const std::function<void(unsigned)>& work) {
        {
            std::lock_guard lock(mutex);
            job = &work;
            pending = static_cast<unsigned>(threads.size());
            ++generation;
        }
        wake.notify_all();
        work(0);
        std::unique_lock lock(mutex);
        done.wait(lock, [this] { return pending == 0; });
        job = nullptr;
    }

private:
    void loop(unsigned index) {
        unsigned seen = 0;
        for (;;) {
            const std::function<void(unsigned)>* work;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || generation != seen; });
                if (stopping) return;
                seen = generation;
                work = job;
            }
            (*work)(index);
            std::lock_guard lock(mutex);
            if (--pending == 0) done.notify_one();
        }
    }

    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake, done;
    const std::function<void(unsigned)>* job = nullptr;
    unsigned generation = 0;
    unsigned pending = 0;
    bool stopping = false;
};

BandSweep::BandSweep(float bandHeight, float originY)
    : inverseHeight(1 / bandHeight), originY(originY), found(1) {
    if (!(bandHeight > 0) || !std::isfinite(bandHeight) || !std::isfinite(originY))
        throw std::invalid_argument("BandSweep: the band height must be positive and finite, the origin finite");
}

BandSweep::~BandSweep() = default;

BandSweep::Handle BandSweep::add(const Box& box) {
    if (!isValid(box)) throw std::invalid_argument("BandSweep::add: a coordinate is not finite, or min above max");
    Handle handle;
    if (!freeHandles.empty()) {
        handle = freeHandles.back();
        freeHandles.pop_back();
        slots[handle] = Slot{box, noBand, noBand};
        live[handle] = 1;
        collidingCount[handle] = 0;
        queued[handle] = 0;
    } else {
        if (slots.size() >= std::numeric_limits<Handle>::max()) throw std::length_error("BandSweep::add: too many boxes");
        handle = static_cast<Handle>(slots.size());
        slots.push_back(Slot{box, noBand, noBand});
        live.push_back(1);
        collidingCount.push_back(0);
        queued.push_back(0);
    }
    ++liveCount;
    queue(handle);
    return handle;
}

void BandSweep::requireLive(Handle handle, const char* operation) const {
    if (!isLive(handle))
        throw std::out_of_range(std::string("BandSweep::") + operation + ": no live box " + std::to_string(handle));
}

void BandSweep::queue(Handle handle) {
    if (queued[handle]) return;
    queued[handle] = 1;
    changed.push_back(handle);
}

void BandSweep::rejectMove(Handle handle) const {
    requireLive(handle, "move");
    throw std::invalid_argument("BandSweep::move: a coordinate is not finite, or min above max");
}

void BandSweep::remove(Handle handle) {
    requireLive(handle, "remove");
    live[handle] = 0;
    --liveCount;
    freedThisStep.push_back(handle);
    queue(handle);
}

const BandSweep::Box& BandSweep::box(Handle handle) const {
    requireLive(handle, "box");
    return slots[handle].box;
}

bool BandSweep::isColliding(Handle handle) const {
    requireLive(handle, "isColliding");
    return collidingCount[handle] > 0;
}

BoxState BandSweep::state(Handle handle) const {
    if (isColliding(handle)) return BoxState::Colliding;
    const Box& b = slots[handle].box;
    for (Handle other = 0; other < slots.size(); ++other) {
        if (other == handle || !live[other]) continue;
        const Box& o = slots[other].box;
        if ((b.minX < o.maxX && o.minX < b.maxX) || (b.minY < o.maxY && o.minY < b.maxY)) return BoxState::Semicolliding;
    }
    return BoxState::Free;
}

void BandSweep::setThreads(unsigned threads, std::size_t minimumBoxes) {
    threadCount = std::max(1u, threads);
    parallelMinimum = minimumBoxes;
    workers.reset();
    if (threadCount > 1) workers = std::make_unique<Workers>(threadCount - 1);
    found.assign(threadCount, {});
}

// Works out the new band range of each queued box and queues it on the bands
// it newly reaches. Entries in bands it left are dropped by those bands' sweeps.
void BandSweep::assignBands() {
    for (Handle h : changed) {
        queued[h] = 0;
        Slot& slot = slots[h];
        if (!live[h]) {
            slot.firstBand = slot.lastBand = noBand;
            continue;
        }
        const std::uint32_t lo = bandOf(slot.box.minY), hi = bandOf(slot.box.maxY);
        const std::uint32_t oldLo = slot.firstBand, oldHi = slot.lastBand;
        if (lo == oldLo && hi == oldHi) continue;
        if (hi >= bands.size()) bands.resize(hi + 1);
        for (std::uint32_t b = lo; b <= hi; ++b)
            if (oldLo == noBand || b < oldLo || b > oldHi) bands[b].incoming.push_back(h);
        slot.firstBand = lo;
        slot.lastBand = hi;
    }
    changed.clear();
}

// Stable, by minX. Nearly sorted after coherent motion, where it costs about
// one comparison per entry.
void BandSweep::insertionSort(std::vector<Entry>& entries) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (!(entries[i].minX < entries[i - 1].minX)) continue;
        const Entry moving = entries[i];
        std::size_t j = i;
        do {
            entries[j] = entries[j - 1];
            --j;
        } while (j > 0 && moving.minX < entries[j - 1].minX);
        entries[j] = moving;
    }
}

void BandSweep::sweepBand(std::uint32_t band, std::vector<std::uint64_t>& out) {
    Band& bd = bands[band];
    auto& entries = bd.entries;
    // Refresh the coordinates, dropping boxes that left the band or the world.
    // The slots are reached in no useful order, so they are fetched ahead.
    constexpr std::size_t ahead = 16;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + ahead < entries.size()) __builtin_prefetch(&slots[entries[i + ahead].handle]);
        const Handle h = entries[i].handle;
        const Slot& slot = slots[h];
        if (band < slot.firstBand || band > slot.lastBand) continue;  // also drops removed boxes
        entries[kept++] = Entry{slot.box.minX, slot.box.maxX, slot.box.minY, slot.box.maxY, h};
    }
    entries.resize(kept);
    insertionSort(entries);
    if (!bd.incoming.empty()) {
        auto& scratch = bd.scratch;
        scratch.clear();
        for (Handle h : bd.incoming) {
            const Box& b = slots[h].box;
            scratch.push_back(Entry{b.minX, b.maxX, b.minY, b.maxY, h});
        }
        bd.incoming.clear();
        if (scratch.size() > 32)
            std::sort(scratch.begin(), scratch.end(), [](const Entry& l, const Entry& r) { return l.minX < r.minX; });
        else
            insertionSort(scratch);
        // Merge from the back, in place: the entries grow by the newcomers.
        std::size_t i = entries.size(), j = scratch.size();
        entries.resize(i + j);
        for (std::size_t k = entries.size(); j > 0;) {
            if (i > 0 && scratch[j - 1].minX < entries[i - 1].minX)
                entries[--k] = entries[--i];
            else
                entries[--k] = scratch[--j];
        }
    }
    // Each entry meets the entries that start before it ends. The pair belongs
    // to this band when the top of its intersection lies in it.
    const std::size_t n = entries.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& a = entries[i];
        for (std::size_t j = i + 1; j < n && entries[j].minX < a.maxX; ++j) {
            const Entry& b = entries[j];
            if (a.minX < b.maxX && a.minY < b.maxY && b.minY < a.maxY && bandOf(std::max(a.minY, b.minY)) == band)
                out.push_back(keyOf(a.handle, b.handle));
        }
    }
}

// LSD radix sort on the pair keys packed into as few bits as the handles need.
void BandSweep::sortPairs(std::vector<std::uint64_t>& k) {
    if (k.size() < 4096) {
        std::sort(k.begin(), k.end());
        return;
    }
    const unsigned bits = std::bit_width(static_cast<std::uint64_t>(slots.size()));
    for (std::uint64_t& key : k) key = (key >> 32) << bits | (key & 0xffffffffu);
    constexpr unsigned digit = 11;
    keyScratch.resize(k.size());
    std::vector<std::uint32_t> count(std::size_t{1} << digit);
    for (unsigned shift = 0; shift < 2 * bits; shift += digit) {
        std::fill(count.begin(), count.end(), 0);
        for (std::uint64_t key : k) ++count[(key >> shift) & ((1u << digit) - 1)];
        std::uint32_t sum = 0;
        for (std::uint32_t& c : count) sum += std::exchange(c, sum);
        for (std::uint64_t key : k) keyScratch[count[(key >> shift) & ((1u << digit) - 1)]++] = key;
        k.swap(keyScratch);
    }
    const std::uint64_t low = (std::uint64_t{1} << bits) - 1;
    for (std::uint64_t& key : k) key = (key >> bits) << 32 | (key & low);
}

// Merges the new sorted pair set with the last one into begin and end events.
void BandSweep::diffPairs() {
    previous.swap(current);
    current.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        current[i] = Pair{static_cast<std::uint32_t>(keys[i] >> 32), static_cast<std::uint32_t>(keys[i])};
    began.clear();
    finished.clear();
    const auto less = [](const Pair& l, const Pair& r) { return l.a != r.a ? l.a < r.a : l.b < r.b; };
    std::size_t i = 0, j = 0;
    while (i < current.size() || j < previous.size()) {
        if (j == previous.size() || (i < current.size() && less(current[i], previous[j]))) {
            began.push_back(current[i]);
            ++collidingCount[current[i].a];
            ++collidingCount[current[i].b];
            ++i;
        } else if (i == current.size() || less(previous[j], current[i])) {
            finished.push_back(previous[j]);
            --collidingCount[previous[j].a];
            --collidingCount[previous[j].b];
            ++j;
        } else {
            ++i;
            ++j;
        }
    }
}

void BandSweep::step() {
    assignBands();
    const auto bandCount = static_cast<std::uint32_t>(bands.size());
    for (auto& f : found) f.clear();
    if (workers == nullptr || liveCount < parallelMinimum) {
        for (std::uint32_t b = 0; b < bandCount; ++b) sweepBand(b, found[0]);
    } else {
        std::atomic<std::uint32_t> next{0};
        const std::function<void(unsigned)> work = [&](unsigned worker) {
            for (std::uint32_t start; (start = next.fetch_add(bandChunk)) < bandCount;)
                for (std::uint32_t b = start; b < std::min(bandCount, start + bandChunk); ++b) sweepBand(b, found[worker]);
        };
        workers->run(work);
    }
    keys.clear();
    for (const auto& f : found) keys.insert(keys.end(), f.begin(), f.end());
    sortPairs(keys);
    diffPairs();
    freeHandles.insert(freeHandles.end(), freedThisStep.begin(), freedThisStep.end());
    freedThisStep.clear();
}

}  // namespace korvel
