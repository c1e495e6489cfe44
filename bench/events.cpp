#include "events.h"

#include <algorithm>
#include <iterator>
#include <sstream>

const char* outputName(Output output) { return output == Output::events ? "events" : "pairs"; }

std::vector<PairKey>& PairTracker::collect(StepPairs& out) {
    if (!out.events()) return out.pairs;
    found.clear();
    return found;
}

void PairTracker::finish(StepPairs& out) {
    if (!out.events()) return;
    ++stamp;
    for (PairKey key : found) {
        const std::size_t at = known.indexOf(key);
        if (at == PairSet::absent) {
            known.add(key, stamp);
            out.begun.push_back(key);
        } else {
            known.setMark(at, stamp);
        }
    }
    // From the back, so that the pair moved into a freed index is one already kept.
    for (std::size_t k = known.size(); k-- > 0;)
        if (known.mark(k) != stamp) {
            out.ended.push_back(known.pairs()[k]);
            known.removeAt(k);
        }
}

void StaticPairs::add(PairKey key) {
    current.push_back(key);
    begun.push_back(key);
}

void StaticPairs::dropBoxes(const std::vector<std::uint8_t>& gone) {
    std::erase_if(current, [&](PairKey k) {
        if (!gone[firstOf(k)] && !gone[secondOf(k)]) return false;
        ended.push_back(k);
        return true;
    });
}

void StaticPairs::assign(std::vector<PairKey> pairs) {
    std::sort(pairs.begin(), pairs.end());
    std::sort(current.begin(), current.end());
    std::set_difference(pairs.begin(), pairs.end(), current.begin(), current.end(), std::back_inserter(begun));
    std::set_difference(current.begin(), current.end(), pairs.begin(), pairs.end(), std::back_inserter(ended));
    current = std::move(pairs);
}

void StaticPairs::handOver(StepPairs& out) {
    if (out.events()) {
        out.begun.insert(out.begun.end(), begun.begin(), begun.end());
        out.ended.insert(out.ended.end(), ended.begin(), ended.end());
    } else {
        out.pairs.insert(out.pairs.end(), current.begin(), current.end());
    }
    begun.clear();
    ended.clear();
}

std::string applyEvents(std::vector<PairKey>& set, std::vector<PairKey>& begun, std::vector<PairKey>& ended) {
    std::ostringstream shown;
    std::size_t faults = 0;
    const auto note = [&](const char* what, PairKey k) {
        if (faults++ < 5) shown << "  " << what << " (" << firstOf(k) << ", " << secondOf(k) << ")\n";
    };
    for (std::vector<PairKey>* list : {&begun, &ended}) {
        std::sort(list->begin(), list->end());
        for (std::size_t i = 1; i < list->size(); ++i)
            if ((*list)[i] == (*list)[i - 1]) note(list == &begun ? "began twice" : "ended twice", (*list)[i]);
    }
    std::vector<PairKey> kept;
    kept.reserve(set.size());
    std::size_t i = 0, j = 0;
    while (i < set.size() || j < ended.size()) {
        if (j < ended.size() && j > 0 && ended[j] == ended[j - 1]) {
            ++j;
        } else if (j == ended.size() || (i < set.size() && set[i] < ended[j])) {
            kept.push_back(set[i++]);
        } else if (i < set.size() && set[i] == ended[j]) {
            ++i;
            ++j;
        } else {
            note("ended but was not colliding", ended[j++]);
        }
    }
    set.clear();
    std::size_t k = 0;
    i = 0;
    while (i < kept.size() || k < begun.size()) {
        if (k < begun.size() && k > 0 && begun[k] == begun[k - 1]) {
            ++k;
        } else if (k == begun.size() || (i < kept.size() && kept[i] < begun[k])) {
            set.push_back(kept[i++]);
        } else {
            if (i < kept.size() && kept[i] == begun[k]) {
                note("began but was already colliding", begun[k]);
                ++i;
            }
            set.push_back(begun[k++]);
        }
    }
    if (faults == 0) return {};
    return std::to_string(faults) + " events that do not follow from the pairs reported before:\n" + shown.str();
}
