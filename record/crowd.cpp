// A crowd seen from above, gravity off: characters (circles) walk to goals
// across a map of static walls, each steering every step toward the next cell
// on its shortest way round the walls, pushing past the others; one that
// reaches its goal picks another.

#include "scenes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr float cell = 2;  // metres
constexpr int goalCount = 8;
constexpr float turning = 0.25f;  // of the way from the velocity to the wanted one, each step

struct Character {
    b2BodyId body;
    int goal;
    float speed;  // m/s
};

class Crowd : public Scene {
public:
    Crowd(Recorder& world, double scale) : side(scaledSide(100, scale, 8)), open(cells(), false), random(4004) {
        b2World_SetGravity(world.world(), {0, 0});
        buildWalls(world);
        const std::vector<int> area = largestArea();
        for (int& goal : goals) goal = area[random.below(static_cast<std::uint32_t>(area.size()))];
        for (int g = 0; g < goalCount; ++g) distances[g] = distancesTo(goals[g]);
        addCharacters(world, area, scaledCount(4000, scale, 4));
    }

    void beforeStep(Recorder&, int) override {
#ifndef NDEBUG
        validate();
#endif
        for (Character& c : characters) steer(c);
    }

    // Throws std::logic_error unless every goal is an open cell at distance 0
    // from itself and every character heads for one of them. O(characters).
    void validate() const {
        for (int g = 0; g < goalCount; ++g)
            if (!open[static_cast<std::size_t>(goals[g])] || distances[g][static_cast<std::size_t>(goals[g])] != 0)
                throw std::logic_error("crowd: goal " + std::to_string(g) + " is not an open cell of its own field");
        for (const Character& c : characters)
            if (c.goal < 0 || c.goal >= goalCount || !b2Body_IsValid(c.body))
                throw std::logic_error("crowd: a character without a body or a goal");
    }

private:
    std::size_t cells() const { return static_cast<std::size_t>(side) * static_cast<std::size_t>(side); }
    int at(int x, int y) const { return y * side + x; }
    b2Vec2 centre(int index) const {
        return {(static_cast<float>(index % side) + 0.5f) * cell - half(),
                (static_cast<float>(index / side) + 0.5f) * cell - half()};
    }
    float half() const { return 0.5f * static_cast<float>(side) * cell; }

    // The border, then straight runs of wall 2 to 10 cells long, one static
    // box each, over about a seventh of the map.
    void buildWalls(Recorder& world) {
        for (int y = 1; y + 1 < side; ++y)
            for (int x = 1; x + 1 < side; ++x) open[static_cast<std::size_t>(at(x, y))] = true;
        const float h = half(), c = 0.5f * cell;
        addStaticBox(world, {0, -h + c}, h, c);
        addStaticBox(world, {0, h - c}, h, c);
        addStaticBox(world, {-h + c, 0}, c, h - cell);
        addStaticBox(world, {h - c, 0}, c, h - cell);
        const int runs = std::max(1, side * side / 40);
        for (int r = 0; r < runs; ++r) {
            const bool across = random.chance(0.5f);
            const int length = 2 + static_cast<int>(random.below(9));
            const int x0 = 1 + static_cast<int>(random.below(static_cast<std::uint32_t>(side - 2)));
            const int y0 = 1 + static_cast<int>(random.below(static_cast<std::uint32_t>(side - 2)));
            const int x1 = across ? std::min(side - 2, x0 + length - 1) : x0;
            const int y1 = across ? y0 : std::min(side - 2, y0 + length - 1);
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x) open[static_cast<std::size_t>(at(x, y))] = false;
            const b2Vec2 a = centre(at(x0, y0)), b = centre(at(x1, y1));
            addStaticBox(world, {0.5f * (a.x + b.x), 0.5f * (a.y + b.y)}, 0.5f * (b.x - a.x) + c,
                         0.5f * (b.y - a.y) + c);
        }
    }

    // Steps of one cell across or up from `from` to every open cell, -1 where
    // walls close the way.
    std::vector<int> distancesTo(int from) const {
        std::vector<int> d(cells(), -1);
        std::vector<int> queue{from};
        d[static_cast<std::size_t>(from)] = 0;
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const int c = queue[i], x = c % side, y = c / side;
            for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                const int n = at(x + dx, y + dy);  // the border is closed: never off the map
                if (open[static_cast<std::size_t>(n)] && d[static_cast<std::size_t>(n)] < 0) {
                    d[static_cast<std::size_t>(n)] = d[static_cast<std::size_t>(c)] + 1;
                    queue.push_back(n);
                }
            }
        }
        return d;
    }

    // The open cells that reach each other, the largest such set: the others
    // are shut in by walls and stay empty.
    std::vector<int> largestArea() const {
        std::vector<bool> seen(cells(), false);
        std::vector<int> best;
        for (std::size_t c = 0; c < cells(); ++c) {
            if (!open[c] || seen[c]) continue;
            const std::vector<int> d = distancesTo(static_cast<int>(c));
            std::vector<int> area;
            for (std::size_t i = 0; i < cells(); ++i)
                if (d[i] >= 0) {
                    area.push_back(static_cast<int>(i));
                    seen[i] = true;
                }
            if (area.size() > best.size()) best = area;
        }
        return best;
    }

    // At most one character in every other open cell, at random.
    void addCharacters(Recorder& world, std::vector<int> area, int count) {
        for (std::size_t i = area.size(); i > 1; --i)
            std::swap(area[i - 1], area[random.below(static_cast<std::uint32_t>(i))]);
        area.resize(std::min(area.size() / 2, static_cast<std::size_t>(count)));
        b2BodyDef def = b2DefaultBodyDef();
        def.type = b2_dynamicBody;
        def.fixedRotation = true;
        const b2ShapeDef shape = b2DefaultShapeDef();
        for (int c : area) {
            const b2Vec2 p = centre(c);
            def.position = {p.x + random.uniform(-0.3f, 0.3f), p.y + random.uniform(-0.3f, 0.3f)};
            const b2BodyId body = b2CreateBody(world.world(), &def);
            const b2Circle circle{{0, 0}, random.uniform(0.3f, 0.5f)};
            b2CreateCircleShape(body, &shape, &circle);
            world.track(body);
            characters.push_back({body, static_cast<int>(random.below(goalCount)), random.uniform(1, 2)});
        }
    }

    int cellOf(b2Vec2 p) const {
        const int x = std::clamp(static_cast<int>(std::floor((p.x + half()) / cell)), 0, side - 1);
        const int y = std::clamp(static_cast<int>(std::floor((p.y + half()) / cell)), 0, side - 1);
        return at(x, y);
    }

    // The neighbouring cell, across, up or diagonal without cutting a wall's
    // corner, nearest the goal; `from` itself when none is nearer.
    int nextCell(int from, const std::vector<int>& d) const {
        const int x = from % side, y = from / side;
        int best = from;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                if ((dx == 0 && dy == 0) || x + dx < 0 || x + dx >= side || y + dy < 0 || y + dy >= side) continue;
                const int n = at(x + dx, y + dy);
                const bool clear =
                    open[static_cast<std::size_t>(at(x + dx, y))] && open[static_cast<std::size_t>(at(x, y + dy))];
                const int dn = d[static_cast<std::size_t>(n)];
                if (dn >= 0 && clear &&
                    (d[static_cast<std::size_t>(best)] < 0 || dn < d[static_cast<std::size_t>(best)]))
                    best = n;
            }
        return best;
    }

    void steer(Character& c) {
        const b2Vec2 p = b2Body_GetPosition(c.body);
        const int here = cellOf(p);
        if (here == goals[c.goal]) c.goal = (c.goal + 1 + static_cast<int>(random.below(goalCount - 1))) % goalCount;
        const b2Vec2 target = centre(nextCell(here, distances[c.goal]));
        const b2Vec2 toward = b2Normalize(b2Sub(target, p));  // zero when on the target
        const b2Vec2 v = b2Body_GetLinearVelocity(c.body);
        b2Body_SetLinearVelocity(c.body, b2Add(v, b2MulSV(turning, b2Sub(b2MulSV(c.speed, toward), v))));
    }

    int side;                // cells a side; the outermost ring is the border wall
    std::vector<bool> open;  // by cell: no wall on it
    Random random;
    int goals[goalCount];                   // open cells of the largest area
    std::vector<int> distances[goalCount];  // by goal, by cell: distancesTo(goal)
    std::vector<Character> characters;      // each heading for goals[goal]
};

}  // namespace

// 100 x 100 cells of 2 m and 4,000 characters 0.6 to 1 m across at scale 1.
std::unique_ptr<Scene> makeCrowd(Recorder& world, double scale) { return std::make_unique<Crowd>(world, scale); }
