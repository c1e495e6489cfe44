#include "compare.h"

#include "report.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iomanip>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace {

using Key = std::tuple<std::string, std::size_t, std::string, unsigned>;  // scenario, n, method, threads

struct Cell {
    double medianMs = 0;
    std::string status;  // "ok", "disagrees", "floor", "skipped", "failed"
    std::string output;  // "pairs" or "events"; "pairs" before schema 3
};

bool didNotRun(const std::string& status) { return status == "skipped" || status == "failed"; }

struct Loaded {
    std::string summary;  // version, commit, date, machine
    std::map<Key, Cell> cells;
};

Loaded load(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    Loaded loaded;
    try {
        const nlohmann::json doc = nlohmann::json::parse(in);
        const int schema = doc.value("schema", 1);
        if (schema > jsonSchemaVersion)
            throw std::runtime_error("schema " + std::to_string(schema) + " is newer than this korvel_bench reads (" +
                                     std::to_string(jsonSchemaVersion) + ")");
        if (schema >= 2)
            loaded.summary = "korvel " + doc.at("korvel").value("version", "?") + " (" +
                             doc.at("korvel").value("commit", "?") + "), " + doc.value("date", "?") + ", " +
                             doc.at("machine").value("cpu", "?");
        else
            loaded.summary = doc.value("machine", "?");
        for (const nlohmann::json& r : doc.at("results")) {
            const Key key{r.value("scenario", "viewers"), r.at("n").get<std::size_t>(),
                          r.at("method").get<std::string>(), r.value("threads", 1u)};
            Cell cell;
            if (r.contains("status")) cell.status = r.at("status").get<std::string>();
            else if (r.contains("skipped")) cell.status = "skipped";
            else cell.status = r.value("agrees", true) ? "ok" : "disagrees";
            cell.output = r.value("output", "pairs");
            // A cell that ran has its median: without one the file is not what it claims to be.
            if (!didNotRun(cell.status) && !r.contains("median_ms"))
                throw std::runtime_error("the cell " + std::get<0>(key) + " N=" + std::to_string(std::get<1>(key)) +
                                         " " + std::get<2>(key) + " on " + std::to_string(std::get<3>(key)) +
                                         " threads ran (" + cell.status + ") but has no median_ms");
            if (r.contains("median_ms")) cell.medianMs = r.at("median_ms").get<double>();
            loaded.cells[key] = cell;
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(path + " is not a korvel_bench JSON file: " + e.what());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    return loaded;
}

bool ran(const Cell* cell) { return cell != nullptr && !didNotRun(cell->status) && cell->medianMs > 0; }

std::string shown(const Cell* cell) {
    if (cell == nullptr) return "-";
    if (didNotRun(cell->status)) return cell->status;
    std::ostringstream s;
    s << std::setprecision(4) << cell->medianMs;
    return s.str();
}

}  // namespace

void compareRuns(std::ostream& out, const std::string& oldPath, const std::string& newPath) {
    const Loaded before = load(oldPath), after = load(newPath);
    out << "OLD: " << oldPath << ": " << before.summary << "\nNEW: " << newPath << ": " << after.summary
        << "\nratio: NEW median / OLD median per step; below 1 is faster\n\n";
    std::map<Key, std::pair<const Cell*, const Cell*>> cells;
    for (const auto& [key, cell] : before.cells) cells[key].first = &cell;
    for (const auto& [key, cell] : after.cells) cells[key].second = &cell;
    std::string scenario;
    for (const auto& [key, pair] : cells) {
        const auto& [cellScenario, n, method, threads] = key;
        if (cellScenario != scenario) {
            scenario = cellScenario;
            out << "scenario: " << scenario << '\n'
                << std::left << std::setw(9) << "N" << std::setw(20) << "method" << std::right << std::setw(4) << "thr"
                << std::setw(12) << "OLD ms" << std::setw(12) << "NEW ms" << std::setw(9) << "ratio" << '\n';
        }
        const auto [old, now] = pair;
        out << std::left << std::setw(9) << n << std::setw(20) << method << std::right << std::setw(4) << threads
            << std::setw(12) << shown(old) << std::setw(12) << shown(now) << std::setw(9);
        if (ran(old) && ran(now)) {
            std::ostringstream ratio;
            ratio << std::fixed << std::setprecision(3) << now->medianMs / old->medianMs;
            out << ratio.str();
        } else {
            out << "";
        }
        if (old && now && (old->status == "disagrees" || now->status == "disagrees")) out << "  (disagrees)";
        if (ran(old) && ran(now) && old->output != now->output)
            out << "  (output " << old->output << " before, " << now->output << " now)";
        out << '\n';
    }
}
