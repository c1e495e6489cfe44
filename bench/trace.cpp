/*
 * Converts step-by-step recordings of boxes between rows of text and a binary form, and takes the
 * median from a table of step timings. Text rows pass through LineReader, fieldsOf and
 * TextToBinary, which works out what changed since the step before and hands it to BinaryWriter.
 * TraceReader plays those changes back and checks them, for convertBinaryToText and
 * checkBinaryTrace. Writer and reader name a present box by its slot number and rely on ascending
 * slots within each list of a step. Steps count from 0, and the binary header is completed only
 * after the last step and the end mark.
 */
#include "trace.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace {

// The binary form: a 64-byte header, the steps, an end mark. Little-endian.
constexpr std::array<unsigned char, 8> magic{0x89, 'K', 'V', 'T', 'R', 'A', 'C', 'E'};
constexpr std::array<unsigned char, 8> endMark{'K', 'V', 'T', 'R', 'E', 'N', 'D', '\n'};
constexpr std::uint32_t formatVersion = 1;
constexpr std::size_t headerBytes = 64;
// TraceReader refuses counts above mostSteps, so this value can't be mistaken for a real one.
constexpr std::uint64_t unfinished = ~std::uint64_t{0};  // the step count while the file is being written
// The fewest bytes an added box takes: a slot gap, an id and four floats.
constexpr std::uint64_t leastBytesPerSlot = 18;

constexpr std::string_view textHeader = "step,id,min_x,min_y,max_x,max_y,static";
constexpr std::string_view profileHeader = "step,box2d_broadphase_ms";
// Beyond this, a step number is a mistake rather than a recording.
constexpr std::uint64_t mostSteps = 100000000;

void putU32(unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
void putU64(unsigned char* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
void putF32(unsigned char* at, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    putU32(at, bits);
}
std::uint32_t getU32(const unsigned char* at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{at[i]} << (8 * i);
    return v;
}
std::uint64_t getU64(const unsigned char* at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{at[i]} << (8 * i);
    return v;
}
float getF32(const unsigned char* at) {
    const std::uint32_t bits = getU32(at);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Offsets in the header.
enum : std::size_t {
    // Each offset is the one before plus the width of its field: atWorld holds four floats, so 40
    // + 16 = 56, and atOrdinary ends at 64, which is headerBytes. encodeHeader and
    // TraceReader::open both depend on these.
    atVersion = 8,
    atFlags = 12,
    atSteps = 16,
    atSlots = 24,
    atMostBoxes = 28,
    atBoxSteps = 32,
    atWorld = 40,
    atTypical = 56,
    atOrdinary = 60,
};

// With finished false, the step count becomes the unfinished mark, whatever h holds. The size is
// the same either way, so the final header covers the placeholder exactly.
std::array<unsigned char, headerBytes> encodeHeader(const TraceHeader& h, bool finished) {
    std::array<unsigned char, headerBytes> bytes{};
    std::copy(magic.begin(), magic.end(), bytes.begin());
    putU32(&bytes[atVersion], formatVersion);
    putU32(&bytes[atFlags], h.changesBoxSet ? 1 : 0);
    putU64(&bytes[atSteps], finished ? h.steps : unfinished);
    putU32(&bytes[atSlots], h.slots);
    putU32(&bytes[atMostBoxes], h.mostBoxes);
    putU64(&bytes[atBoxSteps], h.boxSteps);
    const float world[] = {h.world.minX, h.world.minY, h.world.maxX, h.world.maxY};
    for (int i = 0; i < 4; ++i) putF32(&bytes[atWorld + 4 * static_cast<std::size_t>(i)], world[i]);
    putF32(&bytes[atTypical], h.measures.typicalSize);
    putF32(&bytes[atOrdinary], h.measures.ordinaryHeight);
    return bytes;
}

std::FILE* openFile(const std::string& path, const char* mode) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr) throw std::runtime_error(std::string("cannot ") + (*mode == 'r' ? "read " : "write ") + path);
    return f;
}

// Writes the binary form: the header last, once the totals are known, so
// that a file cut short says it is unfinished.
class BinaryWriter {
public:
    explicit BinaryWriter(const std::string& path) : path(path), file(openFile(path, "wb")) {
        const auto placeholder = encodeHeader({}, false);
        bytes.insert(bytes.end(), placeholder.begin(), placeholder.end());
    }
    // Closes the file only if finish did not get to its own close, as when a row was refused. The
    // file left behind then has no finished header.
    ~BinaryWriter() {
        if (file != nullptr) std::fclose(file);
    }
    BinaryWriter(const BinaryWriter&) = delete;
    BinaryWriter& operator=(const BinaryWriter&) = delete;

    // The counts come first, then the lists, as TraceReader::next reads them. Each list must be in
    // strictly ascending slot order, which endStep ensures by sorting; otherwise gap would wrap
    // round to a huge number.
    void write(const TraceStep& step) {
        varint(step.removed.size());
        varint(step.added.size());
        varint(step.moved.size());
        std::int64_t previous = -1;
        for (std::uint32_t slot : step.removed) varint(gap(previous, slot));
        previous = -1;
        for (const TraceAdded& a : step.added) {
            // The lowest bit carries the static flag, with the gap above it: a static box with gap
            // 3 gives 3 * 2 + 1 = 7.
            varint(gap(previous, a.slot) << 1 | (a.isStatic ? 1 : 0));
            varint(a.id);
            box(a.minX, a.minY, a.maxX, a.maxY);
        }
        previous = -1;
        for (const TraceBox& m : step.moved) {
            varint(gap(previous, m.slot));
            box(m.minX, m.minY, m.maxX, m.maxY);
        }
        if (bytes.size() > (1u << 20)) flush();
    }

    void finish(const TraceHeader& header) {
        bytes.insert(bytes.end(), endMark.begin(), endMark.end());
        flush();
        const auto head = encodeHeader(header, true);
        const bool written = std::fseek(file, 0, SEEK_SET) == 0 &&
                             std::fwrite(head.data(), 1, head.size(), file) == head.size();
        // The close pushes out buffered bytes and can fail on its own, so its result counts too.
        // Clearing file keeps the destructor from closing it again.
        const bool closed = std::fclose(file) == 0;
        file = nullptr;
        if (!written || !closed) throw std::runtime_error("cannot write " + path);
    }

private:
    // Counts the slots skipped since the last one and moves previous on. Starting from -1, slots
    // 3, 4 and 9 become 3, 0 and 4, so dense lists take one byte per slot.
    static std::uint64_t gap(std::int64_t& previous, std::uint32_t slot) {
        const auto g = static_cast<std::uint64_t>(static_cast<std::int64_t>(slot) - previous - 1);
        previous = slot;
        return g;
    }
    // Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes
    // 0xAC 0x02. Zero still takes one byte.
    void varint(std::uint64_t v) {
        for (; v >= 0x80; v >>= 7) bytes.push_back(static_cast<unsigned char>(v | 0x80));
        bytes.push_back(static_cast<unsigned char>(v));
    }
    void box(float minX, float minY, float maxX, float maxY) {
        for (float v : {minX, minY, maxX, maxY}) {
            unsigned char at[4];
            putF32(at, v);
            bytes.insert(bytes.end(), at, at + 4);
        }
    }
    void flush() {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
            throw std::runtime_error("cannot write " + path);
        bytes.clear();
    }

    std::string path;
    std::FILE* file;
    std::vector<unsigned char> bytes;
};

// The lines of a text file, without their newline (nor a carriage return
// before it), read a megabyte at a time.
class LineReader {
public:
    explicit LineReader(const std::string& path) : file(openFile(path, "rb")), buffer(1 << 20) {}
    ~LineReader() { std::fclose(file); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line; false at the end of the file.
    bool next(std::string_view& line) {
        // Without a newline in the buffered bytes, it refills and searches again from the start of
        // the same line. The view handed out points into buffer, so it holds only until the next
        // call, which may move or reallocate the bytes.
        for (;;) {
            const auto newline = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                           buffer.begin() + static_cast<std::ptrdiff_t>(end), '\n');
            if (newline != buffer.begin() + static_cast<std::ptrdiff_t>(end)) {
                const auto length = static_cast<std::size_t>(newline - buffer.begin()) - start;
                take(line, length);
                start += 1;
                return true;
            }
            if (atEnd) {
                // Nothing left over means that the last line had its newline. Otherwise the rest
                // is a line of its own, and lacksNewline lets the caller decide whether to accept
                // it.
                if (start == end) return false;
                take(line, end - start);
                lacksNewline = true;
                return true;
            }
            refill();
        }
    }
    std::uint64_t lineNumber() const { return number; }
    // Whether the last line read ended the file without a newline.
    bool endsWithoutNewline() const { return lacksNewline; }

private:
    void take(std::string_view& line, std::size_t length) {
        line = std::string_view(buffer.data() + start, length);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start += length;
        ++number;
    }
    // Moves the unread part of the line to the front to make room behind it. Only a read that
    // yields nothing sets atEnd, so a short read just leads to another round in next.
    void refill() {
        std::memmove(buffer.data(), buffer.data() + start, end - start);
        end -= start;
        start = 0;
        if (end == buffer.size()) buffer.resize(2 * buffer.size());  // a line longer than the buffer
        const std::size_t got = std::fread(buffer.data() + end, 1, buffer.size() - end, file);
        end += got;
        if (got == 0) atEnd = true;
    }

    std::FILE* file;
    std::vector<char> buffer;
    std::size_t start = 0, end = 0;
    bool atEnd = false, lacksNewline = false;
    std::uint64_t number = 0;
};

[[noreturn]] void lineError(std::uint64_t line, const std::string& what) {
    throw TraceError("line " + std::to_string(line) + ": " + what);
}

std::string shown(std::string_view field) {
    return "'" + std::string(field.size() > 24 ? field.substr(0, 20) : field) + (field.size() > 24 ? "...'" : "'");
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits a row at its commas into exactly `count` fields.
template <std::size_t count>
std::array<std::string_view, count> fieldsOf(std::string_view row, std::uint64_t line, std::string_view header) {
    std::array<std::string_view, count> fields;
    std::size_t found = 0;
    // Fields past count are counted but not stored, so the message can give the true number:
    // '1,2,3' with a count of 2 reports 3 fields. The views stored point into row and last no
    // longer than it.
    for (std::size_t from = 0;; ++found) {
        const std::size_t comma = row.find(',', from);
        if (found < count) fields[found] = trimmed(row.substr(from, comma == std::string_view::npos ? comma : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    if (found + 1 != count)
        lineError(line, std::to_string(found + 1) + " fields, expected " + std::to_string(count) + " (" +
                            std::string(header) + ")");
    return fields;
}

// The whole field must be digits, so '-1', '+1' and '1.5' are refused. For a number that is too
// large, from_chars still runs to the end of the digits, so it passes the first test and gets the
// message about size.
std::uint64_t wholeNumber(std::string_view field, const char* name, std::uint64_t line) {
    std::uint64_t v = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (field.empty() || error == std::errc::invalid_argument || end != field.data() + field.size())
        lineError(line, std::string(name) + " " + shown(field) + " is not a whole number from 0");
    if (error == std::errc::result_out_of_range)
        lineError(line, std::string(name) + " " + shown(field) + " is too large: the most is 18446744073709551615");
    return v;
}

// A finite float; a value too small for a float's range rounds to it.
float finiteReal(std::string_view field, const char* name, std::uint64_t line) {
    float v = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (field.empty() || error == std::errc::invalid_argument || end != field.data() + field.size())
        lineError(line, std::string(name) + " " + shown(field) + " is not a number");
    if (error == std::errc::result_out_of_range) {
        // from_chars gives the same error for too large and too small, so a double decides: 1e39
        // is refused, while 1e-50 becomes 0.
        const double wide = std::strtod(std::string(field).c_str(), nullptr);
        if (std::abs(wide) >= static_cast<double>(std::numeric_limits<float>::max()))
            lineError(line, std::string(name) + " " + shown(field) + " is beyond the range of a float");
        v = static_cast<float>(wide);
    }
    // from_chars accepts 'inf' and 'nan', so they have to be caught here.
    if (!std::isfinite(v)) lineError(line, std::string(name) + " " + shown(field) + " is not a finite number");
    return v;
}

// Without a precision, to_chars writes the shortest text that reads back as the same float, so a
// box keeps its exact values on the way through text.
std::string number(float v) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    return std::string(text, end);
}

// The text form's rows, turned into each step's changes as they are read:
// a map of the ids present to their slots, boxes and flags.
class TextToBinary {
public:
    explicit TextToBinary(BinaryWriter& writer) : writer(writer) {
        header.world = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    }

    // Compares one box with what live holds from the step before. The differences gather in
    // changes and arriving until a row of a later step, or finish, makes endStep write them.
    void row(std::uint64_t step, std::uint64_t id, const float (&box)[4], bool isStatic, std::uint64_t line) {
        if (step < current)
            lineError(line, "step " + std::to_string(step) + " after step " + std::to_string(current) +
                                ": the rows of each step must be together, steps increasing");
        // Tested before the loop below, which also writes the steps that the rows skip. If step 2
        // is followed by step 5, endStep runs for 2, 3 and 4, and step 3 removes all the boxes; a
        // mistyped number would set off a very long run of empty steps.
        if (step > mostSteps)
            lineError(line, "step " + std::to_string(step) + " is past the most a trace may have, " +
                                std::to_string(mostSteps));
        while (current < step) endStep();
        if (box[0] > box[2]) lineError(line, "min_x " + number(box[0]) + " is above max_x " + number(box[2]));
        if (box[1] > box[3]) lineError(line, "min_y " + number(box[1]) + " is above max_y " + number(box[3]));
        rows = true;
        widenWorld(box);
        // A fresh entry gets its slot later, in endStep. A carried one was last seen in the step
        // before, so a seen equal to current means this id already had a row in this step.
        const auto [at, fresh] = live.try_emplace(id);
        Live& entry = at->second;
        if (!fresh && entry.seen == current)
            lineError(line, "id " + std::to_string(id) + " twice in step " + std::to_string(step) + " (first on line " +
                                std::to_string(entry.line) + ")");
        const bool sameBox = !fresh && std::equal(box, box + 4, entry.box);
        if (!fresh) ++seenCarried;
        if (fresh || entry.isStatic != isStatic || (isStatic && !sameBox)) {
            // A new box; a box that changes its flag, or a static one that
            // moves, leaves its slot and comes back in another.
            if (!fresh) empty(entry.slot);
            arriving.push_back({0, id, isStatic, box[0], box[1], box[2], box[3]});
        } else if (!sameBox) {
            changes.moved.push_back({entry.slot, box[0], box[1], box[2], box[3]});
        }
        std::copy(box, box + 4, entry.box);
        entry.isStatic = isStatic;
        entry.seen = current;
        entry.line = line;
        lastLine = line;
    }

    // No later row closes the last step, so it is written here. current then stands one past it,
    // and header.steps becomes the number of the last step: steps 0 to 9 give 9, not 10.
    TraceHeader finish() {
        if (!rows) throw TraceError("line 2: no boxes: a trace needs at least one row after the header");
        endStep();
        header.steps = current - 1;
        header.slots = slots;
        return header;
    }

private:
    // The last known state of a present box; seen and line tell the step and the text line of its
    // latest row.
    struct Live {
        std::uint32_t slot = 0;
        float box[4] = {};
        bool isStatic = false;
        std::uint64_t seen = 0, line = 0;
    };

    void widenWorld(const float (&box)[4]) {
        Rect& w = header.world;
        w = {std::min(w.minX, box[0]), std::min(w.minY, box[1]), std::max(w.maxX, box[2]), std::max(w.maxY, box[3])};
    }

    // Freed slots go first, from the back of freeSlots. slots only grows, and its final value
    // becomes header.slots, which sizes the tables of the reader.
    std::uint32_t newSlot() {
        if (!freeSlots.empty()) {
            const std::uint32_t slot = freeSlots.back();
            freeSlots.pop_back();
            return slot;
        }
        if (slots == std::numeric_limits<std::uint32_t>::max())
            lineError(lastLine, "more than 4294967295 boxes at once");
        return slots++;
    }

    // The slot stays out of freeSlots until the step is written, as TraceReader::next refuses a
    // slot that is emptied and filled in the same step.
    void empty(std::uint32_t slot) {
        changes.removed.push_back(slot);
        emptied.push_back(slot);
    }

    // Writes the step: every id of the last step not seen in it was removed;
    // the boxes that arrived get their slots in ascending id, so that the
    // binary form does not depend on the order of the rows.
    void endStep() {
        std::sort(arriving.begin(), arriving.end(), [](const TraceAdded& a, const TraceAdded& b) { return a.id < b.id; });
        for (TraceAdded& a : arriving) {
            a.slot = newSlot();
            live[a.id].slot = a.slot;
            changes.added.push_back(a);
        }
        arriving.clear();
        // carried is the number of boxes after the last step. If as many had a row again, none
        // vanished and the walk over the map is saved. A box that changes its slot counts as seen,
        // so it isn't removed a second time here.
        if (seenCarried < carried)
            for (auto at = live.begin(); at != live.end();) {
                if (at->second.seen == current) {
                    ++at;
                    continue;
                }
                empty(at->second.slot);
                at = live.erase(at);
            }
        const auto bySlot = [](const auto& a, const auto& b) { return a.slot < b.slot; };
        std::sort(changes.removed.begin(), changes.removed.end());
        std::sort(changes.added.begin(), changes.added.end(), bySlot);
        std::sort(changes.moved.begin(), changes.moved.end(), bySlot);
        if (current > 0 && (!changes.removed.empty() || !changes.added.empty())) header.changesBoxSet = true;
        if (!measured && !live.empty()) {
            // Every box of the first step with boxes is new in it.
            std::vector<BenchBox> boxes;
            for (const TraceAdded& a : changes.added) boxes.push_back({a.minX, a.minY, a.maxX, a.maxY, 0, 0});
            header.measures = measureBoxes(boxes);
            measured = true;
        }
        writer.write(changes);
        // A step with 3 boxes and then one with 5 give mostBoxes 5 and boxSteps 8.
        // TraceReader::next works out both again and compares them at the end.
        header.mostBoxes = std::max(header.mostBoxes, static_cast<std::uint32_t>(live.size()));
        header.boxSteps += live.size();
        // A slot emptied now is filled in a later step at the earliest; the
        // smallest first, whatever order the map keeps.
        std::sort(emptied.begin(), emptied.end(), std::greater<>());
        // newSlot takes from the back, hence the descending sort: emptied slots 2, 7 and 5 are
        // appended as 7, 5, 2, and 2 goes out first, ahead of slots freed in earlier steps.
        freeSlots.insert(freeSlots.end(), emptied.begin(), emptied.end());
        emptied.clear();
        changes.removed.clear();
        changes.added.clear();
        changes.moved.clear();
        ++current;
        carried = live.size();
        seenCarried = 0;
    }

    BinaryWriter& writer;
    TraceHeader header;
    std::unordered_map<std::uint64_t, Live> live;
    std::vector<std::uint32_t> freeSlots, emptied;
    std::uint32_t slots = 0;
    TraceStep changes;  // of the step being read
    std::vector<TraceAdded> arriving;  // its new boxes, their slots to come
    std::uint64_t current = 0;  // its number
    std::uint64_t lastLine = 0;
    std::size_t carried = 0, seenCarried = 0;
    bool rows = false, measured = false;
};

}  // namespace

TraceReader::TraceReader(const std::string& path) : path(path), buffer(1 << 16) { open(); }

// The copy goes on from the same place with a file handle of its own. bufferOffset + begin is the
// file position of the next unused byte, so it seeks there and reads again what other had only
// buffered. touched isn't copied, being empty between successful calls of next.
TraceReader::TraceReader(const TraceReader& other)
    : path(other.path), buffer(other.buffer.size()), head(other.head), stepsRead(other.stepsRead),
      boxSteps(other.boxSteps), present(other.present), most(other.most), state(other.state) {
    file = openFile(path, "rb");
    bufferOffset = other.bufferOffset + other.begin;
    if (std::fseek(file, static_cast<long>(bufferOffset), SEEK_SET) != 0) throw std::runtime_error("cannot read " + path);
}

TraceReader::~TraceReader() {
    if (file != nullptr) std::fclose(file);
}

// Checks the header before anything is sized by it. The mark is tested before the length, so a
// short file of another kind is not reported as truncated.
void TraceReader::open() {
    file = openFile(path, "rb");
    fill(headerBytes);
    const unsigned char* h = buffer.data();
    if (end < magic.size() || !std::equal(magic.begin(), magic.end(), h))
        fail("not a binary trace (it does not start with the trace mark)");
    if (end < headerBytes) fail("the file ends inside the header: truncated?");
    if (getU32(h + atVersion) != formatVersion)
        fail("format version " + std::to_string(getU32(h + atVersion)) + "; this korvel_bench reads version " +
             std::to_string(formatVersion));
    head.steps = getU64(h + atSteps);
    if (head.steps == unfinished) fail("an unfinished trace: its writer stopped before the end");
    head.changesBoxSet = (getU32(h + atFlags) & 1) != 0;
    head.slots = getU32(h + atSlots);
    head.mostBoxes = getU32(h + atMostBoxes);
    head.boxSteps = getU64(h + atBoxSteps);
    head.world = {getF32(h + atWorld), getF32(h + atWorld + 4), getF32(h + atWorld + 8), getF32(h + atWorld + 12)};
    head.measures = {getF32(h + atTypical), getF32(h + atOrdinary)};
    const Rect& w = head.world;
    if (!(std::isfinite(w.minX) && std::isfinite(w.minY) && std::isfinite(w.maxX) && std::isfinite(w.maxY) &&
          w.minX <= w.maxX && w.minY <= w.maxY))
        fail("the header's world is not a finite rectangle");
    if (!(std::isfinite(head.measures.typicalSize) && std::isfinite(head.measures.ordinaryHeight) &&
          head.measures.typicalSize >= 0 && head.measures.ordinaryHeight >= 0))
        fail("the header's box measures are not finite");
    if (head.mostBoxes > head.slots) fail("the header has more boxes at once than slots");
    if (head.steps > mostSteps) fail("the header counts " + std::to_string(head.steps) + " steps, past the most, " +
                                     std::to_string(mostSteps));
    // fill has read ahead past the header, as far as the buffer allows. After the size is
    // measured, the position must therefore return to end, not to headerBytes, or the next fill
    // would read the same bytes twice.
    std::fseek(file, 0, SEEK_END);
    const auto size = static_cast<std::uint64_t>(std::max(0L, std::ftell(file)));
    std::fseek(file, static_cast<long>(end), SEEK_SET);
    // A slot number exists only because some added box once filled it, so the file size limits the
    // count: 1000 bytes allow (1000 - 64) / 18 = 52 slots. This keeps a damaged header from making
    // state, or the tables in convertBinaryToText, huge.
    if (head.slots > (size - std::min<std::uint64_t>(size, headerBytes)) / leastBytesPerSlot)
        fail("the header counts " + std::to_string(head.slots) + " slots, more than a file of " + std::to_string(size) +
             " bytes can fill: truncated?");
    begin = headerBytes;
    state.assign(head.slots, 0);
}

// Tries to have need bytes from begin on, moving the unread ones to the front and reading as many
// as fit. At the end of the file it leaves fewer without an error, so callers compare begin and
// end themselves. bufferOffset grows by what is dropped, which keeps the offsets in fail right.
void TraceReader::fill(std::size_t need) {
    if (end - begin >= need) return;
    std::memmove(buffer.data(), buffer.data() + begin, end - begin);
    bufferOffset += begin;
    end -= begin;
    begin = 0;
    if (buffer.size() < need) buffer.resize(need);
    end += std::fread(buffer.data() + end, 1, buffer.size() - end, file);
}

[[noreturn]] void TraceReader::fail(const std::string& what) const {
    throw TraceError("byte offset " + std::to_string(bufferOffset + begin) + ": " + what);
}

std::uint8_t TraceReader::byte() {
    fill(1);
    if (begin == end) fail("the file ends inside step " + std::to_string(stepsRead) + ": truncated?");
    return buffer[begin++];
}

std::uint64_t TraceReader::varint() {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t b = byte();
        // Nine bytes have given 63 bits, so the tenth may add only one more. The test also refuses
        // a tenth byte that announces another, so the loop ends.
        if (shift == 63 && b > 1) fail("a number past 64 bits");
        v |= std::uint64_t{b & 0x7fu} << shift;
        if ((b & 0x80) == 0) return v;
    }
}

float TraceReader::real() {
    fill(4);
    if (end - begin < 4) fail("the file ends inside step " + std::to_string(stepsRead) + ": truncated?");
    const float v = getF32(buffer.data() + begin);
    begin += 4;
    return v;
}

// The inverse of BinaryWriter::gap: previous 4 and gap 4 give slot 9. The result is above
// previous, so no list can name a slot twice.
std::uint32_t TraceReader::slotAfter(std::int64_t previous, std::uint64_t gap) const {
    const std::uint64_t slot = static_cast<std::uint64_t>(previous + 1) + gap;
    // gap is tested on its own because a huge one could wrap the sum round to a small slot that
    // passes.
    if (gap >= head.slots || slot >= head.slots)
        fail("slot " + std::to_string(slot) + " past the header's " + std::to_string(head.slots) + " slots");
    return static_cast<std::uint32_t>(slot);
}

void TraceReader::checkBox(float minX, float minY, float maxX, float maxY) const {
    if (!(std::isfinite(minX) && std::isfinite(minY) && std::isfinite(maxX) && std::isfinite(maxY)))
        fail("a box that is not finite");
    if (minX > maxX || minY > maxY) fail("a box with min above max");
    const Rect& w = head.world;
    if (minX < w.minX || minY < w.minY || maxX > w.maxX || maxY > w.maxY) fail("a box outside the header's world");
}

// Reads one step, dropping the old contents of the argument. state has a byte per slot: 0 is
// empty, 1 in use, 5 in use by a static box. Within a step, 2 marks a slot just emptied, 3 one
// just filled, and 7 one just filled by a static box. The lists are checked against these marks,
// which finishStep then settles.
bool TraceReader::next(TraceStep& step) {
    step.removed.clear();
    step.added.clear();
    step.moved.clear();
    // Steps 0 to head.steps make head.steps + 1 records. The call after the last one checks the
    // end mark and the totals, then raises stepsRead once more, so further calls return false
    // without checking again.
    if (stepsRead > head.steps) {
        if (stepsRead == head.steps + 1) {
            fill(endMark.size());
            if (end - begin < endMark.size()) fail("the file ends before its end mark: truncated?");
            if (!std::equal(endMark.begin(), endMark.end(), buffer.begin() + static_cast<std::ptrdiff_t>(begin)))
                fail("expected the end mark after step " + std::to_string(head.steps));
            begin += endMark.size();
            fill(1);
            if (begin != end) fail("bytes after the end mark");
            if (most != head.mostBoxes || boxSteps != head.boxSteps)
                fail("the header counts " + std::to_string(head.mostBoxes) + " boxes at most and " +
                     std::to_string(head.boxSteps) + " in all, the steps hold " + std::to_string(most) + " and " +
                     std::to_string(boxSteps));
            ++stepsRead;
        }
        return false;
    }
    const std::uint64_t removed = varint(), added = varint(), moved = varint();
    if (removed > head.slots || added > head.slots || moved > head.slots)
        fail("step " + std::to_string(stepsRead) + " changes more boxes than the header's " +
             std::to_string(head.slots) + " slots");
    if (stepsRead == 0 && (removed > 0 || moved > 0)) fail("step 0 removes or moves boxes");
    std::int64_t previous = -1;
    for (std::uint64_t k = 0; k < removed; ++k) {
        const std::uint32_t slot = slotAfter(previous, varint());
        // The two lowest bits are 1 for both 1 and 5, so static boxes may be removed as well.
        if ((state[slot] & 3) != 1) fail("slot " + std::to_string(slot) + " emptied while empty");
        state[slot] = 2;
        touched.push_back(slot);
        step.removed.push_back(slot);
        previous = slot;
    }
    previous = -1;
    for (std::uint64_t k = 0; k < added; ++k) {
        const std::uint64_t code = varint();
        const std::uint32_t slot = slotAfter(previous, code >> 1);
        const std::uint8_t was = state[slot];
        if (was == 2) fail("slot " + std::to_string(slot) + " filled in the step that emptied it");
        if (was != 0) fail("slot " + std::to_string(slot) + " filled while in use");
        // Braces evaluate their elements from left to right, and the order in the file needs that:
        // the id, then the four floats. As arguments of a call in parentheses, the reads could
        // happen in another order.
        TraceAdded a{slot, varint(), (code & 1) != 0, real(), real(), real(), real()};
        checkBox(a.minX, a.minY, a.maxX, a.maxY);
        state[slot] = static_cast<std::uint8_t>(3 + (a.isStatic ? 4 : 0));
        touched.push_back(a.slot);
        step.added.push_back(a);
        previous = slot;
    }
    previous = -1;
    for (std::uint64_t k = 0; k < moved; ++k) {
        const std::uint32_t slot = slotAfter(previous, varint());
        const std::uint8_t was = state[slot];
        if (was == 5) fail("the static box in slot " + std::to_string(slot) + " moved");
        // This matches 3 and 7. What fails the next test is 0 or 2, a slot that was empty before
        // or was emptied in this step.
        if ((was & 3) == 3) fail("slot " + std::to_string(slot) + " moved in the step that filled it");
        if (was != 1) fail("slot " + std::to_string(slot) + " moved while empty");
        TraceBox m{slot, real(), real(), real(), real()};
        checkBox(m.minX, m.minY, m.maxX, m.maxY);
        step.moved.push_back(m);
        previous = slot;
    }
    finishStep();
    present = present + static_cast<std::uint32_t>(added) - static_cast<std::uint32_t>(removed);
    most = std::max(most, present);
    boxSteps += present;
    ++stepsRead;
    return true;
}

void TraceReader::finishStep() {
    // 2 becomes 0, 3 becomes 1 and 7 becomes 5. That works only if a slot is listed once, which
    // holds because a slot emptied in a step can't be filled in it.
    for (std::uint32_t slot : touched) state[slot] = state[slot] == 2 ? 0 : static_cast<std::uint8_t>(state[slot] - 2);
    touched.clear();
}

bool isBinaryTrace(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    unsigned char start[magic.size()] = {};
    const bool binary = std::fread(start, 1, sizeof start, f) == sizeof start && std::equal(magic.begin(), magic.end(), start);
    std::fclose(f);
    return binary;
}

// The text file is opened before the try, so if it is missing, a file already at binaryPath is
// left alone. The writer lives inside the try: its destructor has closed the file before the
// handler removes it, which some platforms require.
TraceHeader convertTextToBinary(const std::string& textPath, const std::string& binaryPath) {
    LineReader in(textPath);
    try {
        BinaryWriter out(binaryPath);
        TextToBinary convert(out);
        std::string_view line;
        if (!in.next(line) || line != textHeader)
            lineError(1, "the header must be '" + std::string(textHeader) + "'" +
                             (line.empty() ? std::string() : ", not " + shown(line)));
        while (in.next(line)) {
            const std::uint64_t number = in.lineNumber();
            // Refused even if the row would parse, and tested before the blank-line rule, so a
            // last line of mere spaces without a newline fails too.
            if (in.endsWithoutNewline()) lineError(number, "the file ends inside this line, without its newline: truncated?");
            if (trimmed(line).empty()) continue;
            const auto f = fieldsOf<7>(line, number, textHeader);
            const std::uint64_t step = wholeNumber(f[0], "step", number), id = wholeNumber(f[1], "id", number);
            const float box[4] = {finiteReal(f[2], "min_x", number), finiteReal(f[3], "min_y", number),
                                  finiteReal(f[4], "max_x", number), finiteReal(f[5], "max_y", number)};
            if (f[6] != "0" && f[6] != "1") lineError(number, "static " + shown(f[6]) + " is neither 0 nor 1");
            convert.row(step, id, box, f[6] == "1", number);
        }
        const TraceHeader header = convert.finish();
        out.finish(header);
        return header;
    } catch (...) {
        std::remove(binaryPath.c_str());
        throw;
    }
}

// Keeps the latest id, box and flag of each slot in tables, applies the changes of a step to them
// and writes a row for each box present, in ascending id. A step without boxes writes no rows, so
// it shows only as a gap in the step numbers.
void convertBinaryToText(const std::string& binaryPath, const std::string& textPath) {
    TraceReader in(binaryPath);
    const std::uint32_t slots = in.header().slots;
    std::vector<std::uint64_t> idOf(slots);
    std::vector<std::array<float, 4>> boxOf(slots);
    std::vector<std::uint8_t> staticOf(slots), alive(slots);
    std::vector<std::uint32_t> order;  // the slots in use, by id
    std::FILE* out = openFile(textPath, "wb");
    std::string text(textHeader);
    text += '\n';
    bool written = true;
    TraceStep step;
    try {
        for (std::uint64_t s = 0; in.next(step); ++s) {
            for (std::uint32_t slot : step.removed) alive[slot] = 0;
            for (const TraceAdded& a : step.added) {
                idOf[a.slot] = a.id;
                boxOf[a.slot] = {a.minX, a.minY, a.maxX, a.maxY};
                staticOf[a.slot] = a.isStatic;
                alive[a.slot] = 1;
            }
            for (const TraceBox& m : step.moved) boxOf[m.slot] = {m.minX, m.minY, m.maxX, m.maxY};
            // Moves alone don't affect the order by id, so they skip the sort. Dead slots are
            // dropped before new ones are appended; as the reader refuses a slot emptied and
            // filled in one step, no slot gets into order twice.
            if (!step.removed.empty() || !step.added.empty()) {
                std::erase_if(order, [&](std::uint32_t slot) { return !alive[slot]; });
                for (const TraceAdded& a : step.added) order.push_back(a.slot);
                std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return idOf[a] < idOf[b]; });
                // The reader checks slots but not ids. After the sort, two slots with the same id
                // are neighbours.
                for (std::size_t k = 1; k < order.size(); ++k)
                    if (idOf[order[k]] == idOf[order[k - 1]])
                        throw TraceError("step " + std::to_string(s) + ": id " + std::to_string(idOf[order[k]]) +
                                         " in two slots at once");
            }
            const std::string prefix = std::to_string(s) + ',';
            for (std::uint32_t slot : order) {
                text += prefix;
                text += std::to_string(idOf[slot]);
                for (float v : boxOf[slot]) {
                    text += ',';
                    text += number(v);
                }
                text += staticOf[slot] ? ",1\n" : ",0\n";
            }
            if (text.size() > (1u << 20)) {
                written = written && std::fwrite(text.data(), 1, text.size(), out) == text.size();
                text.clear();
            }
        }
    } catch (...) {
        std::fclose(out);
        std::remove(textPath.c_str());
        throw;
    }
    written = written && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // The close stands first in the condition so that it happens even when a write has failed.
    if (std::fclose(out) != 0 || !written) throw std::runtime_error("cannot write " + textPath);
}

// The checks are in TraceReader itself. The loop must run until next returns false, because the
// end mark and the totals are checked only in that call.
TraceHeader checkBinaryTrace(const std::string& path) {
    TraceReader reader(path);
    TraceStep step;
    while (reader.next(step)) {
    }
    return reader.header();
}

double profileMedianMs(const std::string& path) {
    LineReader in(path);
    std::string_view line;
    if (!in.next(line) || line != profileHeader) lineError(1, "the header must be '" + std::string(profileHeader) + "'");
    std::vector<double> ms;
    while (in.next(line)) {
        const std::uint64_t number = in.lineNumber();
        if (trimmed(line).empty()) continue;
        const auto f = fieldsOf<2>(line, number, profileHeader);
        const std::uint64_t step = wholeNumber(f[0], "step", number);
        const double value = finiteReal(f[1], "box2d_broadphase_ms", number);
        if (value < 0) lineError(number, "box2d_broadphase_ms " + shown(f[1]) + " is negative");
        // Step 0 is checked like the other rows but left out of the median.
        if (step > 0) ms.push_back(value);
    }
    if (ms.empty()) throw TraceError("line 2: no timings of the steps after step 0");
    const auto middle = ms.begin() + static_cast<std::ptrdiff_t>(ms.size() / 2);
    // This puts the upper middle value in place with nothing larger before it, so for an even
    // count the other middle value is the largest of the part before. For 4, 1, 3, 2 these are 3
    // and 2, hence 2.5.
    std::nth_element(ms.begin(), middle, ms.end());
    double median = *middle;
    if (ms.size() % 2 == 0) median = (median + *std::max_element(ms.begin(), middle)) / 2;
    return median;
}
