#include "report.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace {

std::ofstream openForWriting(const std::string& path) {
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string fixed(double v, int digits) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << v;
    return s.str();
}

}  // namespace

void writeTable(std::ostream& out, const Run& run) {
    out << "command: " << run.command << "\nmachine: " << run.machine << "\ncompiler: " << run.compiler << "\n\n";
    out << std::left << std::setw(9) << "N" << std::setw(18) << "method" << std::right << std::setw(4) << "thr"
        << std::setw(11) << "median ms" << std::setw(10) << "min ms" << std::setw(10) << "max ms" << std::setw(9)
        << "ns/box" << std::setw(10) << "pairs" << std::setw(10) << "memory MB" << std::setw(8) << "speedup"
        << "  check\n";
    const std::string* scenario = nullptr;
    for (const Result& r : run.results) {
        if (scenario == nullptr || *scenario != r.scenario) out << "scenario " << r.scenario << ":\n";
        scenario = &r.scenario;
        out << std::left << std::setw(9) << r.n << std::setw(18) << r.method << std::right;
        if (!r.skipped.empty()) {
            out << "  skipped: " << r.skipped << '\n';
            continue;
        }
        out << std::setw(4) << r.threads << std::setw(11) << fixed(r.medianMs, 3) << std::setw(10)
            << fixed(r.minMs, 3) << std::setw(10) << fixed(r.maxMs, 3) << std::setw(9) << fixed(r.nsPerBox, 1)
            << std::setw(10) << r.pairs << std::setw(10) << fixed(r.memoryMB, 1) << std::setw(8)
            << (r.speedup > 0 ? fixed(r.speedup, 2) : "") << "  " << (r.agrees ? "ok" : "DISAGREES");
        if (r.touching > 0) out << " (" << r.touching << " touching pairs differ)";
        out << '\n';
    }
    // Settings follow the scene, so they are listed per scenario.
    std::vector<std::string> scenarios;
    std::map<std::string, std::map<std::string, std::string>> settings;
    for (const Result& r : run.results) {
        if (settings.find(r.scenario) == settings.end()) scenarios.push_back(r.scenario);
        auto& ofScenario = settings[r.scenario];
        if (!r.settings.empty()) ofScenario[r.method] = r.settings;
    }
    for (const std::string& name : scenarios) {
        out << "\nsettings, scenario " << name << ":\n";
        for (const auto& [method, s] : settings[name]) out << "  " << method << ": " << s << '\n';
    }
}

void writeCsv(const std::string& path, const Run& run) {
    std::ofstream out = openForWriting(path);
    out << "scenario,n,method,threads,median_ms,min_ms,max_ms,ns_per_box,pairs,memory_mb,speedup,touching_differences,agrees,"
           "skipped\n";
    for (const Result& r : run.results)
        out << csvField(r.scenario) << ',' << r.n << ',' << csvField(r.method) << ',' << r.threads << ',' << r.medianMs << ',' << r.minMs << ','
            << r.maxMs << ',' << r.nsPerBox << ',' << r.pairs << ',' << r.memoryMB << ',' << r.speedup << ','
            << r.touching << ',' << (r.agrees ? "true" : "false") << ',' << csvField(r.skipped) << '\n';
}

void writeJson(const std::string& path, const Run& run) {
    std::ofstream out = openForWriting(path);
    out << "{\n  \"command\": " << jsonString(run.command) << ",\n  \"machine\": " << jsonString(run.machine)
        << ",\n  \"compiler\": " << jsonString(run.compiler) << ",\n  \"results\": [\n";
    for (std::size_t i = 0; i < run.results.size(); ++i) {
        const Result& r = run.results[i];
        out << "    {\"scenario\": " << jsonString(r.scenario) << ", \"n\": " << r.n << ", \"method\": " << jsonString(r.method) << ", \"threads\": " << r.threads;
        if (r.skipped.empty())
            out << ", \"median_ms\": " << r.medianMs << ", \"min_ms\": " << r.minMs << ", \"max_ms\": " << r.maxMs
                << ", \"ns_per_box\": " << r.nsPerBox << ", \"pairs\": " << r.pairs << ", \"memory_mb\": " << r.memoryMB
                << ", \"speedup\": " << r.speedup << ", \"touching_differences\": " << r.touching
                << ", \"agrees\": " << (r.agrees ? "true" : "false") << ", \"settings\": " << jsonString(r.settings);
        else
            out << ", \"skipped\": " << jsonString(r.skipped);
        out << '}' << (i + 1 < run.results.size() ? "," : "") << '\n';
    }
    out << "  ]\n}\n";
}

void writeSvgPlot(const std::string& path, const Run& run) {
    // One series per method and thread count, of the cells that ran.
    std::map<std::string, std::vector<std::pair<double, double>>> series;
    std::vector<std::string> order;
    for (const Result& r : run.results) {
        if (!r.skipped.empty() || r.medianMs <= 0) continue;
        const std::string label = r.threads > 1 ? r.method + " (" + std::to_string(r.threads) + " threads)" : r.method;
        if (series.find(label) == series.end()) order.push_back(label);
        series[label].push_back({static_cast<double>(r.n), r.medianMs});
    }
    double nLo = 1e300, nHi = 0, tLo = 1e300, tHi = 0;
    for (const auto& [label, points] : series)
        for (auto [n, t] : points) {
            nLo = std::min(nLo, n);
            nHi = std::max(nHi, n);
            tLo = std::min(tLo, t);
            tHi = std::max(tHi, t);
        }
    if (order.empty()) nLo = 1, nHi = 10, tLo = 1, tHi = 10;
    const double xd0 = std::floor(std::log10(nLo)), xd1 = std::max(xd0 + 1, std::ceil(std::log10(nHi)));
    const double yd0 = std::floor(std::log10(tLo)), yd1 = std::max(yd0 + 1, std::ceil(std::log10(tHi)));
    const double left = 80, top = 50, plotW = 640, plotH = 440, legendX = left + plotW + 30;
    const auto px = [&](double n) { return left + (std::log10(n) - xd0) / (xd1 - xd0) * plotW; };
    const auto py = [&](double t) { return top + plotH - (std::log10(t) - yd0) / (yd1 - yd0) * plotH; };
    // Legend in method order, one colour per method; thread variants share
    // their method's colour, dashed.
    std::stable_sort(order.begin(), order.end());
    std::map<std::string, std::size_t> colourOf;
    const char* palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
                             "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#000000", "#aec7e8"};
    const auto methodOf = [](const std::string& label) { return label.substr(0, label.find(" (")); };
    for (const std::string& label : order) colourOf.emplace(methodOf(label), colourOf.size());

    std::ofstream out = openForWriting(path);
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"560\" font-family=\"sans-serif\" "
           "font-size=\"13\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out << "<text x=\"" << left + plotW / 2 << "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">"
        << "Broad phase: time per step against box count (log-log)</text>\n";
    for (double d = xd0; d <= xd1; ++d) {
        const double x = px(std::pow(10, d));
        out << "<line x1=\"" << x << "\" y1=\"" << top << "\" x2=\"" << x << "\" y2=\"" << top + plotH
            << "\" stroke=\"#ddd\"/>\n<text x=\"" << x << "\" y=\"" << top + plotH + 20
            << "\" text-anchor=\"middle\">1e" << d << "</text>\n";
    }
    for (double d = yd0; d <= yd1; ++d) {
        const double y = py(std::pow(10, d));
        out << "<line x1=\"" << left << "\" y1=\"" << y << "\" x2=\"" << left + plotW << "\" y2=\"" << y
            << "\" stroke=\"#ddd\"/>\n<text x=\"" << left - 8 << "\" y=\"" << y + 4
            << "\" text-anchor=\"end\">1e" << d << "</text>\n";
    }
    out << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << plotW << "\" height=\"" << plotH
        << "\" fill=\"none\" stroke=\"black\"/>\n";
    out << "<text x=\"" << left + plotW / 2 << "\" y=\"" << top + plotH + 45
        << "\" text-anchor=\"middle\">boxes (N)</text>\n";
    out << "<text transform=\"translate(22 " << top + plotH / 2
        << ") rotate(-90)\" text-anchor=\"middle\">milliseconds per step (median)</text>\n";
    for (std::size_t i = 0; i < order.size(); ++i) {
        // korvel's own broad phase in black, so that it stands out.
        const char* colour = methodOf(order[i]) == "korvel-bands" ? "#000000"
                                                                 : palette[colourOf[methodOf(order[i])] % 10];
        const bool variant = order[i].find(" (") != std::string::npos;
        const char* dash = variant ? " stroke-dasharray=\"6 3\"" : "";
        const auto& points = series[order[i]];
        out << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\"" << dash << " points=\"";
        for (auto [n, t] : points) out << px(n) << ',' << py(t) << ' ';
        out << "\"/>\n";
        for (auto [n, t] : points)
            out << "<circle cx=\"" << px(n) << "\" cy=\"" << py(t) << "\" r=\"3\" fill=\"" << colour << "\"/>\n";
        const double ly = top + 10 + 22 * static_cast<double>(i);
        out << "<line x1=\"" << legendX << "\" y1=\"" << ly << "\" x2=\"" << legendX + 24 << "\" y2=\"" << ly
            << "\" stroke=\"" << colour << "\" stroke-width=\"3\"" << dash << "/>\n<text x=\"" << legendX + 30 << "\" y=\""
            << ly + 4 << "\">" << order[i] << "</text>\n";
    }
    out << "</svg>\n";
}
