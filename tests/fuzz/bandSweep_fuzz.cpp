// Random sequences of add, move, remove and step on BandSweep with narrow
// bands, checked after every step against every pair tested directly.

#include <korvel/bandSweep.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace {

using korvel::BandSweep;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t next = 0;
    const auto take = [&]() -> int { return next < size ? data[next++] : 0; };
    const auto coordinate = [&] { return static_cast<float>(take() % 64) / 2 - 4; };
    BandSweep sweep(static_cast<float>(1 + take() % 8), -2);
    sweep.setThreads(1 + take() % 2, 0);
    std::map<korvel::Handle, korvel::Box> boxes;
    std::set<std::pair<std::uint32_t, std::uint32_t>> last;
    while (next < size) {
        const int op = take() % 4;
        if (op == 0 && boxes.size() < 48) {
            const float x = coordinate(), y = coordinate();
            const korvel::Box b{x, y, x + static_cast<float>(take() % 12) / 2, y + static_cast<float>(take() % 12) / 2};
            boxes[sweep.add(b)] = b;
        } else if (op == 1 && !boxes.empty()) {
            auto it = std::next(boxes.begin(), take() % static_cast<int>(boxes.size()));
            const float dx = static_cast<float>(take() % 9) / 2 - 2, dy = static_cast<float>(take() % 9) / 2 - 2;
            it->second = {it->second.minX + dx, it->second.minY + dy, it->second.maxX + dx, it->second.maxY + dy};
            sweep.move(it->first, it->second);
        } else if (op == 2 && !boxes.empty()) {
            auto it = std::next(boxes.begin(), take() % static_cast<int>(boxes.size()));
            sweep.remove(it->first);
            boxes.erase(it);
        } else {
            sweep.step();
            std::set<std::pair<std::uint32_t, std::uint32_t>> truth;
            for (auto i = boxes.begin(); i != boxes.end(); ++i)
                for (auto j = std::next(i); j != boxes.end(); ++j) {
                    const auto &a = i->second, &b = j->second;
                    if (a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY)
                        truth.insert({i->first, j->first});
                }
            std::set<std::pair<std::uint32_t, std::uint32_t>> got, begun, ended;
            for (const auto& p : sweep.pairs()) got.insert({p.a, p.b});
            for (const auto& p : sweep.begun()) begun.insert({p.a, p.b});
            for (const auto& p : sweep.ended()) ended.insert({p.a, p.b});
            require(got == truth && got.size() == sweep.pairs().size(), "pair set");
            for (const auto& p : truth) require(begun.count(p) == (last.count(p) == 0), "begin events");
            for (const auto& p : last) require(ended.count(p) == (truth.count(p) == 0), "end events");
            require(begun.size() + ended.size() == sweep.begun().size() + sweep.ended().size(), "no duplicate events");
            for (const auto& [h, b] : boxes) {
                bool colliding = false;
                for (const auto& p : truth) colliding = colliding || p.first == h || p.second == h;
                require(sweep.isColliding(h) == colliding, "colliding state");
            }
            last = truth;
        }
    }
    return 0;
}
