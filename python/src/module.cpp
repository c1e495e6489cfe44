// The Python module korvel._korvel: numpy arrays in and out of the broad
// phase and the join. Every bulk call is one C++ loop; outputs are numpy
// arrays that own the buffer the results were written to (one copy from the
// library, none after).
//
// Threads: each BroadPhase has a mutex held by every call, so Python threads
// may share one safely. The step, the bulk calls and the join run without
// the GIL; a call that finds the mutex taken waits for it without the GIL, so
// no thread ever waits for the GIL while it holds a structure's mutex and
// another waits for that mutex while it holds the GIL.

#include "broadPhase.h"
#include "join.h"

#include <korvel/version.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace py = pybind11;
using namespace korvel::python;

namespace {

// ---- inputs -----------------------------------------------------------------

std::string shapeText(const py::array& array) {
    // Written the way Python prints a tuple, so that the error reads like numpy's own shape: one
    // dimension of 5 gives (5,), two give (5, 4), and a scalar, with no dimension to loop over,
    // gives ().
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) text += (d ? ", " : "") + std::to_string(array.shape(d));
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// `object` as an array of `rows` rows (any number when negative) of
// `columns` values (a flat array when 0), else a ValueError naming it and the
// shape it should have.
py::array shaped(py::handle object, const char* name, const char* kind, py::ssize_t rows, py::ssize_t columns) {
    // ensure turns lists and other array-likes into arrays as well. When that fails it clears the
    // Python error and returns a null array, so the TypeError on the next line is the one the
    // caller sees.
    py::array array = py::array::ensure(object);
    if (!array) throw py::type_error(std::string(name) + " must be an array of " + kind);
    const bool flat = columns == 0;
    // The number of dimensions is tested first because shape(1) itself throws on an array of one
    // dimension; the && chain stops before it gets there.
    const bool good =
        array.ndim() == (flat ? 1 : 2) && (flat || array.shape(1) == columns) && (rows < 0 || array.shape(0) == rows);
    if (!good) {
        // With rows -1 and columns 4 the text is (n, 4); with rows 3 and columns 0 it is (3,), in
        // the same form as shapeText gives the actual shape.
        std::string wanted = rows < 0 ? "n" : std::to_string(rows);
        wanted = flat ? "(" + wanted + ",)" : "(" + wanted + ", " + std::to_string(columns) + ")";
        throw py::value_error(std::string(name) + " must have shape " + wanted + ", not " + shapeText(array));
    }
    // The array keeps the dtype it came with: the dtype tests are left to coordinates, integers
    // and flags, which all start here.
    return array;
}

// Coordinates: float32 only, as the library keeps them, so that no box is
// rounded on its way in without its owner asking for it.
py::array_t<float, py::array::c_style> coordinates(py::handle object, const char* name, py::ssize_t columns,
                                                   py::ssize_t rows = -1) {
    // The shape is checked before the dtype, so an array wrong in both is reported for its shape.
    py::array array = shaped(object, name, "float32", rows, columns);
    // This looks at the dtype and not at the memory layout: a slice or a transposed float32 array
    // passes. A list of Python floats becomes a float64 array in shaped and is refused here.
    if (!py::isinstance<py::array_t<float>>(array))
        throw py::type_error(std::string(name) + " must be float32, not " + std::string(py::str(array.dtype())) +
                             " (array.astype(numpy.float32) rounds each value to the nearest float)");
    // The callers hand data() to C++ loops that read row after row, which needs contiguous C
    // order. An array already laid out so is used as it is; a strided one is copied.
    return py::array_t<float, py::array::c_style>::ensure(array);
}

// Integers of any integer dtype, each within [0, T's maximum], as T.
template <class T>
py::array_t<T, py::array::c_style> integers(py::handle object, const char* name, py::ssize_t columns,
                                            py::ssize_t rows) {
    // Like coordinates, but a conversion between integer types is allowed, because whether it
    // keeps each value can be checked exactly.
    py::array array = shaped(object, name, "integers", rows, columns);
    // numpy's kind is 'u' for unsigned and 'i' for signed integers of every width. Bool has the
    // kind 'b' and floats 'f', so both are refused, even where their values are whole.
    const char kind = array.dtype().kind();
    if (kind != 'u' && kind != 'i')
        throw py::type_error(std::string(name) + " must be integers, not " + std::string(py::str(array.dtype())));
    // An array that already has the dtype T needs no scan, as its values fit by definition. An
    // empty one must skip it too: numpy's min and max raise an error when there are no elements.
    if (array.size() > 0 && !py::isinstance<py::array_t<T>>(array)) {
        // Checking the two extremes is enough to cover the whole array, and leaves the loops to
        // numpy.
        const py::object low = array.attr("min")(), high = array.attr("max")();
        // The cast below would wrap a value out of range without a word: -1 in an int64 array
        // would become 2^64 - 1 as a 64-bit handle. Hence the range is settled here, before the
        // cast.
        if (low.cast<long double>() < 0 || high.cast<long double>() > std::numeric_limits<T>::max())
            throw py::value_error(std::string(name) + " must lie in [0, " +
                                  std::to_string(std::numeric_limits<T>::max()) + "]");
    }
    // The positional arguments of astype are dtype, order, casting, subok and copy. "unsafe"
    // permits int64 to uint64, which the range check has made exact, and the final false lets
    // numpy return the same array when dtype and order already fit.
    return py::array_t<T, py::array::c_style>::ensure(
        array.attr("astype")(py::dtype::of<T>(), "C", "unsafe", true, false));
}

// Flags of dtype bool, one for each row. Integers are refused even when they are all 0 or 1, so
// that the bytes addMany passes on hold a bool's values and nothing else.
py::array_t<bool, py::array::c_style> flags(py::handle object, const char* name, py::ssize_t rows) {
    py::array array = shaped(object, name, "bool", rows, 0);
    if (!py::isinstance<py::array_t<bool>>(array))
        throw py::type_error(std::string(name) + " must be bool, not " + std::string(py::str(array.dtype())));
    // As in coordinates, a strided array is copied into contiguous memory here, and a contiguous
    // one is passed through.
    return py::array_t<bool, py::array::c_style>::ensure(array);
}

// For the calls on a single box. pybind11 has by then turned a Python sequence of exactly four
// numbers into floats, rounding each to float32; the bulk calls, which go through coordinates,
// refuse such rounding.
Box boxOf(const std::array<float, 4>& b) { return Box{b[0], b[1], b[2], b[3]}; }

// ---- outputs ----------------------------------------------------------------

// A numpy array that owns `values`: no copy.
template <class T>
py::array_t<T> owning(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
    // The vector moves to the heap because its buffer must outlive this call. Moving hands over
    // the buffer itself, so the elements are not copied. Until the capsule exists the unique_ptr
    // is the owner, and frees the vector if making the capsule throws.
    auto kept = std::make_unique<std::vector<T>>(std::move(values));
    T* data = kept->data();
    // The capsule's destructor runs when the last numpy array or view that refers to it is gone,
    // and deletes the vector and its buffer with it.
    py::capsule owner(kept.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
    kept.release();  // the capsule owns it now
    // Given a base object, pybind11 makes an array that refers to `data` and keeps `owner` alive.
    // Without the third argument it would copy the values.
    return py::array_t<T>(shape, data, owner);
}

// The vector as an array of one dimension. Takes over the vector's buffer through owning, so the
// caller's vector must not be used afterwards.
template <class T>
py::array_t<T> column(std::vector<T>&& values) {
    const auto n = static_cast<py::ssize_t>(values.size());
    // The braces make a shape with the single extent n, not a list of n extents.
    return owning(std::move(values), {n});
}

// The flattened pairs (a0, b0, a1, b1, ...) as an array of two columns: 6 values give the shape
// (3, 2). The length must be even; the values stay in place, since C order is already row after
// row.
template <class T>
py::array_t<T> rows2(std::vector<T>&& values) {
    const auto n = static_cast<py::ssize_t>(values.size() / 2);
    return owning(std::move(values), {n, 2});
}

// ---- the structure ----------------------------------------------------------

struct Shared {
    // No lock is needed while the object is built, as no other thread can know it yet. Once it is
    // built, `phase` is to be used only with `mutex` held, through Exclusive or withoutGil.
    explicit Shared(const Definition& d) : phase(d) {}
    std::mutex mutex;
    BroadPhase phase;
};

// The structure's mutex for one call made with the GIL held.
class Exclusive {
public:
    // The free mutex is the common case, and costs no release of the GIL. try_to_lock does not
    // block, so no thread sits waiting for the mutex with the GIL in its hands.
    explicit Exclusive(Shared& s) : lock(s.mutex, std::try_to_lock) {
        if (!lock.owns_lock()) {
            // The inner scope ends with the mutex held and then takes the GIL back. That wait
            // cannot deadlock: whoever has the GIL and wants this mutex fails the try above and
            // lets the GIL go.
            py::gil_scoped_release waiting;
            lock.lock();
        }
    }

private:
    // Unlocks when the Exclusive goes out of scope, also when the call throws, so an error in the
    // library does not leave the structure locked.
    std::unique_lock<std::mutex> lock;
};

// The structure's mutex for one call made without the GIL.
template <class Work>
auto withoutGil(Shared& s, Work&& work) {
    // The order of these two guards matters. The GIL is released before the wait for the mutex,
    // and, as destructors run in reverse, the mutex is unlocked before the GIL is taken again.
    // Swapped, the thread would wait for the GIL while it held the mutex.
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> lock(s.mutex);
    // `work` must not touch a Python object, as the GIL is not held: callers convert their inputs
    // before and build their arrays after. An exception passes through both guards, so pybind11
    // has the GIL again when it translates it.
    return work(s.phase);
}

// A member of the structure as a Python method, called under its lock.
template <class R, class Member, class... A>
auto lockedCall(Member call) {
    // The parameters are written out as A... and not as auto, because pybind11 reads the lambda's
    // signature to learn which Python arguments to convert and how.
    return [call](Shared& s, A... a) -> R {
        // The lock is a local of the lambda, so it is held until the result has been made.
        Exclusive lock(s);
        return (s.phase.*call)(a...);
    };
}
// Deduces R and A from the member's type, so that a binding need only name the member. It serves
// the members that change the structure; the const ones match the next overload.
template <class R, class... A>
auto locked(R (BroadPhase::*call)(A...)) {
    return lockedCall<R, decltype(call), A...>(call);
}
// A pointer to a const member is a type of its own, which the overload above does not accept. The
// body is the same.
template <class R, class... A>
auto locked(R (BroadPhase::*call)(A...) const) {
    return lockedCall<R, decltype(call), A...>(call);
}

// One of a box's options, read under the lock.
template <class Field>
auto option(Field Options::*field) {
    // Used for user_data and is_static. options(h) gives a temporary, and the lambda returns the
    // chosen field as a value, so nothing refers to the temporary once the lock is gone.
    return [field](Shared& s, Handle h) {
        Exclusive lock(s);
        return s.phase.options(h).*field;
    };
}

// The body shared by pairs, begun and ended. Returns one (p, 2) array of handles, or a tuple of it
// and the matching (p, 2) array of user data.
py::object pairsOf(Shared& s, PairKind kind, bool withUserData) {
    // One lock covers both the count and the copy. If a step could run between them, the number of
    // pairs might change and copyPairs would write a different number of rows than the vectors
    // have room for.
    Exclusive lock(s);
    const std::size_t count = s.phase.pairCount(kind);
    std::vector<Handle> pairs(2 * count);
    // Left empty when no user data is wanted; copyPairs is then given a null pointer and skips it.
    std::vector<std::uint64_t> userData(withUserData ? 2 * count : 0);
    s.phase.copyPairs(kind, pairs.data(), withUserData ? userData.data() : nullptr);
    if (!withUserData) return rows2(std::move(pairs));
    // Row k of the second array belongs to row k of the first, column by column.
    return py::make_tuple(rows2(std::move(pairs)), rows2(std::move(userData)));
}

// The kinds of box a query looks at, by name.
korvel::BoxKinds kindsOf(const std::string& name) {
    // The names are compared exactly, case included. For any other name pybind11 turns the
    // std::invalid_argument below into a ValueError.
    if (name == "all") return korvel::BoxKinds::all;
    if (name == "static") return korvel::BoxKinds::staticOnly;
    if (name == "moving") return korvel::BoxKinds::movingOnly;
    throw std::invalid_argument("kinds must be 'all', 'static' or 'moving', not '" + name + "'");
}
// Gathers the keyword arguments that the queries and casts have in common.
Match matchOf(std::uint64_t category, std::uint64_t mask, const std::string& kinds, bool current) {
    // The values go in by position and must follow the order of Match's members. Category and mask
    // have the same type, so the compiler would not notice if they were exchanged.
    return Match{category, mask, kindsOf(kinds), current};
}

// A batch's hits as numpy arrays: (handles[, fractions], offsets[, user data]).
py::tuple hitArrays(Hits&& hits, bool casts, bool withUserData) {
    // The offsets come after the handles and any fractions, and the user data last, so that asking
    // for user data does not shift the other parts. `single` relies on this order to find the
    // offsets.
    py::list parts;
    parts.append(column(std::move(hits.handles)));
    if (casts) parts.append(column(std::move(hits.fractions)));
    // One entry more than there are items: two items with 3 and 0 hits give 0, 3, 3, so the second
    // item's slice 3 to 3 is empty.
    parts.append(column(std::move(hits.offsets)));
    if (withUserData) parts.append(column(std::move(hits.userData)));
    return py::tuple(parts);
}

// One item's hits: the batch without its offsets.
py::object single(py::tuple batch, bool casts) {
    // The place of the offsets in the tuple of hitArrays: after handles and fractions for a cast,
    // after handles alone for a query. With a single item they would just say 0 and the number of
    // hits.
    const std::size_t offsets = casts ? 2 : 1;
    py::list parts;
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (i != offsets) parts.append(batch[i]);
    // What is left of a plain query is one array, returned bare. With user data, or for a cast,
    // there are several parts and they stay a tuple.
    return parts.size() == 1 ? py::object(parts[0]) : py::object(py::tuple(parts));
}

using BatchCall = Hits (BroadPhase::*)(const float*, std::size_t, const Match&) const;

// The path shared by the batched queries and casts and, with one row, by their single forms. The
// width of `items` must be what `call` reads for each item: 4 floats for query and rayCast, 2 for
// queryPoint, 6 for boxCast. Callers ensure it, as nothing is checked here.
py::tuple batch(Shared& s, BatchCall call, const py::array_t<float, py::array::c_style>& items, const Match& match,
                bool casts, bool withUserData) {
    // Pointer and count are taken while the GIL is held, and the caller's array stays referenced
    // until this function returns, so the buffer outlives the call.
    const float* data = items.data();
    const auto count = static_cast<std::size_t>(items.shape(0));
    Hits hits = withoutGil(s, [&](BroadPhase& phase) { return (phase.*call)(data, count, match); });
    // Creating numpy arrays needs the GIL, which withoutGil has taken back by now; the mutex is
    // already free, so another thread can use the structure meanwhile.
    return hitArrays(std::move(hits), casts, withUserData);
}

// A null pointer for an argument left out (None).
template <class T, class Convert>
const T* optionalData(py::handle object, std::optional<py::array_t<T, py::array::c_style>>& kept, Convert&& convert) {
    // `kept` stays empty in this case, which overlapsOf uses to tell that there is no second set.
    if (object.is_none()) return nullptr;
    // The converted array may be a new one that nothing else refers to. Storing it in the caller's
    // `kept` keeps the returned pointer valid for as long as that variable lives.
    kept = convert(object);
    return kept->data();
}

// Converts all inputs with the GIL held, then adds the boxes without it. Handle i of the result
// belongs to row i of `boxes`.
py::array_t<Handle> addMany(Shared& s, py::handle boxes, py::handle userData, py::handle filters, py::handle isStatic) {
    const auto b = coordinates(boxes, "boxes", 4);
    // The boxes set the number of rows that the user data, filters and flags must have, so those
    // are converted after them.
    const py::ssize_t n = b.shape(0);
    // These own the converted arrays behind ud, fd and sd, and must therefore live until the call
    // below is over.
    std::optional<py::array_t<std::uint64_t, py::array::c_style>> u, f;
    std::optional<py::array_t<bool, py::array::c_style>> st;
    const std::uint64_t* ud =
        optionalData(userData, u, [&](py::handle o) { return integers<std::uint64_t>(o, "user_data", 0, n); });
    const std::uint64_t* fd =
        optionalData(filters, f, [&](py::handle o) { return integers<std::uint64_t>(o, "filters", 2, n); });
    const bool* sd = optionalData(isStatic, st, [&](py::handle o) { return flags(o, "static", n); });
    // Sized in advance because the library side writes the handles through a plain pointer and
    // cannot make it grow.
    std::vector<Handle> handles(static_cast<std::size_t>(n));
    withoutGil(s, [&](BroadPhase& phase) {
        // numpy stores a bool as one byte of 0 or 1, so the flags can be read as bytes without a
        // copy. A null pointer stays null through the cast and keeps its meaning of no flags
        // given.
        phase.addMany(b.data(), ud, fd, reinterpret_cast<const std::uint8_t*>(sd), handles.size(), handles.data());
    });
    return column(std::move(handles));
}

// No mutex is involved: the join builds a broad phase of its own for each call, so there is no
// shared structure to guard, and releasing the GIL is enough.
py::array_t<std::int64_t> overlapsOf(py::handle a, py::handle b, unsigned threads) {
    const auto first = coordinates(a, "a", 4);
    std::optional<py::array_t<float, py::array::c_style>> second;
    // A null pointer, not a count of 0, is what tells the join to pair `a` with itself.
    const float* bData = optionalData(b, second, [](py::handle o) { return coordinates(o, "b", 4); });
    const auto bCount = second ? static_cast<std::size_t>(second->shape(0)) : 0;
    std::vector<std::int64_t> rows;
    {
        // The block ends the release before rows2, which needs the GIL to create its array.
        py::gil_scoped_release released;
        rows = overlaps(first.data(), static_cast<std::size_t>(first.shape(0)), bData, bCount, threads);
    }
    return rows2(std::move(rows));
}

// The default category and mask of the queries and casts: with every bit set, each meets any value
// that is not 0. In add it is the default of the mask alone, while the category is 1 there.
constexpr std::uint64_t everyBit = ~std::uint64_t{0};

// What help() says of each function.
namespace doc {
constexpr const char* add = "Adds a box (min_x, min_y, max_x, max_y), seen from the next step; returns its handle.";
constexpr const char* addMany =
    "Adds boxes, float32 (n, 4), with optional user data (n,), filters (n, 2) of category and mask, "
    "and static flags (n,); returns their handles. Every box is checked before any is added. Runs "
    "without the GIL.";
constexpr const char* move = "Gives a box new coordinates, seen from the next step.";
constexpr const char* moveMany =
    "Moves boxes: handles (n,) to float32 boxes (n, 4); every one is checked before any moves. Runs "
    "without the GIL.";
constexpr const char* remove = "Removes a box: its pairs end in the next step.";
constexpr const char* removeMany = "Removes boxes by handle; every handle is checked before any is removed.";
constexpr const char* clear = "Removes every box.";
constexpr const char* reserve = "Makes room for this many boxes in all.";
constexpr const char* step = "Brings the pairs up to date with every change since the last step. Runs without the GIL.";
constexpr const char* pairs =
    "The colliding pairs as of the last step, (p, 2) handles a < b, sorted; with user_data=True also "
    "their user data (p, 2).";
constexpr const char* begun = "The pairs that began to collide in the last step, as pairs() gives them.";
constexpr const char* ended = "The pairs that ended colliding in the last step, as pairs() gives them.";
constexpr const char* queryMany =
    "The boxes that strictly overlap each area of a float32 (q, 4) array, as of the last step (as they "
    "are now with current=True; of kinds 'all', 'static' or 'moving'): "
    "(handles, offsets[, user data]); area i's hits are handles[offsets[i]:offsets[i + 1]].";
constexpr const char* query =
    "The handles of the boxes that strictly overlap an area, as of the last step (and their user data "
    "with user_data=True).";
constexpr const char* queryPointMany =
    "The boxes that hold each point of a float32 (q, 2) array strictly inside: (handles, offsets[, "
    "user data]).";
constexpr const char* queryPoint = "The handles of the boxes that hold the point strictly inside.";
constexpr const char* rayCastMany =
    "For each segment (x0, y0, x1, y1) of a float32 (q, 4) array, the boxes it passes through, "
    "nearest entry first: (handles, fractions, offsets[, user data]).";
constexpr const char* rayCast =
    "The boxes the segment passes through, nearest entry first: (handles, fractions[, user data]).";
constexpr const char* boxCastMany =
    "For each row (min_x, min_y, max_x, max_y, dx, dy) of a float32 (q, 6) array, the boxes the box "
    "meets when moved by (dx, dy), nearest first (the first fraction from which it strictly overlaps "
    "them, exact): (handles, fractions, offsets[, user data]).";
constexpr const char* boxCast =
    "The boxes `box` meets when moved by (dx, dy), nearest first: (handles, fractions[, user data]).";
constexpr const char* rayCastFirstMany =
    "The nearest box each segment of a float32 (q, 4) array enters: (handles, fractions, user data), "
    "NO_HIT and NaN where none.";
constexpr const char* rayCastFirst = "The nearest box the segment enters, as (handle, fraction), or None.";
constexpr const char* isLive = "Whether the handle is of a live box.";
constexpr const char* isColliding = "Whether the box is in a pair, as of the last step.";
constexpr const char* box = "The box's coordinates as last given.";
constexpr const char* userData = "The box's user data.";
constexpr const char* filter = "The box's (category, mask).";
constexpr const char* isStatic = "Whether the box was added or made static.";
constexpr const char* setUserData = "Sets the box's user data.";
constexpr const char* setFilter = "Sets the box's category and mask.";
constexpr const char* setStatic = "Makes the box static or moving.";
constexpr const char* len = "The number of live boxes.";
// The names listed here are the keys that the statistics method puts in its dict; the two have to
// change together.
constexpr const char* statistics = "A dict of counts: boxes, pairs, begun, ended, threads, the band layout, and the last step's "
    "added, removed and moved boxes, threads and seconds, and the bands in use and settled boxes "
    "(static or at rest) after it; bytes, what the structure holds; and phase_seconds, a dict of "
    "the seconds of each phase of the last step (layout, assign, settled, bands, levels, newcomers, "
    "sort, events, commit).";
constexpr const char* validate =
    "Checks every invariant of the structure; raises RuntimeError naming the first that does not "
    "hold.";
constexpr const char* overlaps =
    "Every strictly overlapping pair of boxes within a, float32 (n, 4), as int64 rows (i, j), i < j; "
    "or, given b, between a and b, as rows (i in a, j in b). Runs without the GIL.";
}  // namespace doc

}  // namespace

// The name must be the one under which Python imports the extension, as it becomes part of the
// init function that the interpreter looks up.
PYBIND11_MODULE(_korvel, m) {
    m.doc() = "korvel: exact 2D broad phase, numpy in and numpy out";
    m.attr("__version__") = KORVEL_VERSION_STRING;
    // Taken from the constant that rayCastFirst writes, so that Python code compares with the same
    // value as the C++ side.
    m.attr("NO_HIT") = py::int_(BroadPhase::noHit);
    // Lets Python code create handle arrays with exactly the type used here, which `integers` then
    // accepts without scanning their range.
    m.attr("HANDLE_DTYPE") = py::dtype::of<Handle>();

    // Registered before BroadPhase, so that the signature shown for BroadPhase's constructor can
    // use the Python name of this type.
    py::class_<Definition>(m, "BroadPhaseDef", "How a BroadPhase is made.")
        .def(py::init([](std::optional<float> bandHeight, float originY, unsigned threads, std::size_t minimum) {
                 // Filled by position, in the order of Definition's members. Nothing is checked
                 // here: a bad band height or origin is reported when a BroadPhase is made from
                 // the definition.
                 return Definition{bandHeight, originY, threads, minimum};
             }),
             py::kw_only(), py::arg("band_height") = py::none(), py::arg("origin_y") = 0.0f, py::arg("threads") = 1u,
             py::arg("parallel_minimum") = std::size_t{32768})
        .def_readwrite("band_height", &Definition::bandHeight)
        .def_readwrite("origin_y", &Definition::originY)
        .def_readwrite("threads", &Definition::threads)
        .def_readwrite("parallel_minimum", &Definition::parallelMinimum)
        .def("__repr__", [](const Definition& d) {
            // std::to_string writes floats with six decimals, so a band height of 0.5 shows as
            // 0.500000; an automatic layout shows as None.
            return "BroadPhaseDef(band_height=" + (d.bandHeight ? std::to_string(*d.bandHeight) : "None") +
                   ", origin_y=" + std::to_string(d.originY) + ", threads=" + std::to_string(d.threads) +
                   ", parallel_minimum=" + std::to_string(d.parallelMinimum) + ")";
        });

    // Python holds a Shared, the structure together with its mutex. The constructor returns a
    // pointer because a mutex can be neither copied nor moved, and pybind11 becomes its owner.
    // None gives a default Definition, and the definition is received by value, so changing it in
    // Python later does not affect the structure.
    py::class_<Shared>(m, "BroadPhase", "Boxes that move; after each step, the pairs that overlap.")
        .def(py::init([](std::optional<Definition> d) { return new Shared(d.value_or(Definition{})); }),
             py::arg("definition") = py::none())
        .def(
            "add",
            [](Shared& s, std::array<float, 4> box, std::uint64_t userData, std::uint64_t category, std::uint64_t mask,
               bool isStatic) {
                // By the time this runs, pybind11 has converted the arguments, so a wrong type is
                // refused before the mutex is touched.
                Exclusive lock(s);
                // Options too is filled by position: user data, category, mask, static.
                return s.phase.add(boxOf(box), Options{userData, category, mask, isStatic});
            },
            doc::add, py::arg("box"), py::kw_only(), py::arg("user_data") = 0, py::arg("category") = 1,
            py::arg("mask") = everyBit, py::arg("static") = false)
        .def("add_many", &addMany, doc::addMany, py::arg("boxes"), py::arg("user_data") = py::none(),
             py::arg("filters") = py::none(), py::arg("static") = py::none())
        .def(
            "move",
            [](Shared& s, Handle h, std::array<float, 4> box) {
                // A short call keeps the GIL, as giving it up and taking it back has a cost of its
                // own; only a wait for a busy mutex releases it.
                Exclusive lock(s);
                s.phase.move(h, boxOf(box));
            },
            doc::move, py::arg("handle"), py::arg("box"))
        .def(
            "move_many",
            [](Shared& s, py::handle handles, py::handle boxes) {
                // Converted first although it is the second argument, because its number of rows
                // is what the handles are checked against.
                const auto b = coordinates(boxes, "boxes", 4);
                const auto h = integers<Handle>(handles, "handles", 0, b.shape(0));
                // Both arrays are locals of this lambda, so their buffers remain valid while the
                // GIL is released.
                withoutGil(s, [&](BroadPhase& phase) {
                    phase.moveMany(h.data(), b.data(), static_cast<std::size_t>(b.shape(0)));
                });
            },
            doc::moveMany, py::arg("handles"), py::arg("boxes"))
        .def("remove", locked(&BroadPhase::remove), doc::remove, py::arg("handle"))
        .def(
            "remove_many",
            [](Shared& s, py::handle handles) {
                // With -1 any number of handles is accepted, as there is no second array to match.
                const auto h = integers<Handle>(handles, "handles", 0, -1);
                withoutGil(
                    s, [&](BroadPhase& phase) { phase.removeMany(h.data(), static_cast<std::size_t>(h.shape(0))); });
            },
            doc::removeMany, py::arg("handles"))
        .def("clear", locked(&BroadPhase::clear), doc::clear)
        .def("reserve", locked(&BroadPhase::reserve), doc::reserve, py::arg("boxes"))
        .def(
            "step", [](Shared& s) { withoutGil(s, [](BroadPhase& phase) { phase.step(); }); }, doc::step)
        .def(
            "pairs", [](Shared& s, bool u) { return pairsOf(s, PairKind::current, u); }, doc::pairs, py::kw_only(),
            py::arg("user_data") = false)
        .def(
            "begun", [](Shared& s, bool u) { return pairsOf(s, PairKind::begun, u); }, doc::begun, py::kw_only(),
            py::arg("user_data") = false)
        .def(
            "ended", [](Shared& s, bool u) { return pairsOf(s, PairKind::ended, u); }, doc::ended, py::kw_only(),
            py::arg("user_data") = false)
        .def(
            "query_many",
            [](Shared& s, py::handle areas, std::uint64_t category, std::uint64_t mask, const std::string& kinds, bool current, bool u) {
                // The array and the match are made before `batch` starts, so a wrong shape or an
                // unknown kind raises an error without taking the mutex. The temporary array lives
                // until the whole expression is done, and with it the buffer.
                return batch(s, &BroadPhase::query, coordinates(areas, "areas", 4), matchOf(category, mask, kinds, current), false, u);
            },
            doc::queryMany, py::arg("areas"), py::kw_only(), py::arg("category") = everyBit, py::arg("mask") = everyBit,
            py::arg("kinds") = "all", py::arg("current") = false, py::arg("user_data") = false)
        .def(
            "query",
            [](Shared& s, py::handle area, std::uint64_t category, std::uint64_t mask, const std::string& kinds, bool current, bool u) {
                // In contrast to query_many, a single area may be a list or a float64 array: this
                // conversion rounds its values to float32.
                auto asArray = py::array_t<float>::ensure(area);
                if (!asArray) throw py::type_error("query: the area must be 4 numbers: min x, min y, max x, max y");
                // The reshape makes a batch of one row and raises an error unless there are
                // exactly four values. The result is float32 by now, so the dtype test in
                // coordinates passes.
                const auto a = coordinates(asArray.reshape({1, 4}), "area", 4, 1);
                return single(batch(s, &BroadPhase::query, a, matchOf(category, mask, kinds, current), false, u), false);
            },
            doc::query, py::arg("area"), py::kw_only(), py::arg("category") = everyBit, py::arg("mask") = everyBit,
            py::arg("kinds") = "all", py::arg("current") = false, py::arg("user_data") = false)
        .def(
            "query_point_many",
            [](Shared& s, py::handle points, std::uint64_t category, std::uint64_t mask, const std::string& kinds, bool current, bool u) {
                return batch(s, &BroadPhase::queryPoint, coordinates(points, "points", 2), matchOf(category, mask, kinds, current),
                             false, u);
            },
            doc::queryPointMany, py::arg("points"), py::kw_only(), py::arg("category") = everyBit,
            py::arg("mask") = everyBit, py::arg("kinds") = "all",
            py::arg("current") = false, py::arg("user_data") = false)
        .def(
            "query_point",
            [](Shared& s, float x, float y, std::uint64_t category, std::uint64_t mask, const std::string& kinds, bool current, bool u) {
                // A batch of one point. The array starts out uninitialized, so both of its values
                // must be written before it is used.
                py::array_t<float, py::array::c_style> p({py::ssize_t{1}, py::ssize_t{2}});
                p.mutable_at(0, 0) = x, p.mutable_at(0, 1) = y;
                return single(batch(s, &BroadPhase::queryPoint, p, matchOf(category, mask, kinds, current), false, u), false);
            },
            doc::queryPoint, py::arg("x"), py::arg("y"), py::kw_only(), py::arg("category") = everyBit,
            py::arg("mask") = everyBit, py::arg("kinds") = "all",
            py::arg("current") = false, py::arg("user_data") = false)
        .def(
            "ray_cast_many",
            [](Shared& s, py::handle segments, std::uint64_t category, std::uint64_t mask, const std::string& kinds, bool current, bool u) {
                return batch(s, &BroadPhase::rayCast, coordinates(segments, "segments", 4), matchOf(category, mask, kinds, current),
                             true, u);
            },
            doc::rayCastMany, py::arg("segments"), py::kw_only(), py::arg("category") = everyBit,
            py::arg("mask") = everyBit, py::arg("kinds") = "all",
            py::arg("current") = false, py::arg("user_data") = false)
        .def(
            "ray_cast",
            [](Shared& s, float x0, float y0, float x1, float y1, std::uint64_t category, std::uint64_t mask, const std::string& kinds, bool current, bool u) {
                // A batch of one segment, built like the point in query_point, so that single and
                // batched calls run the same code and give the same hits.
                py::array_t<float, py::array::c_style> seg({py::ssize_t{1}, py::ssize_t{4}});
                seg.mutable_at(0, 0) = x0, seg.mutable_at(0, 1) = y0, seg.mutable_at(0, 2) = x1,
                                  seg.mutable_at(0, 3) = y1;
                // The first `true` tells hitArrays to include the fractions, the second tells
                // `single` that the offsets therefore stand at index 2. They must agree.
                return single(batch(s, &BroadPhase::rayCast, seg, matchOf(category, mask, kinds, current), true, u), true);
            },
            doc::rayCast, py::arg("x0"), py::arg("y0"), py::arg("x1"), py::arg("y1"), py::kw_only(),
            py::arg("category") = everyBit, py::arg("mask") = everyBit, py::arg("kinds") = "all",
            py::arg("current") = false, py::arg("user_data") = false)
        .def(
            "box_cast_many",
            [](Shared& s, py::handle casts, std::uint64_t category, std::uint64_t mask, const std::string& kinds,
               bool current, bool u) {
                return batch(s, &BroadPhase::boxCast, coordinates(casts, "casts", 6),
                             matchOf(category, mask, kinds, current), true, u);
            },
            doc::boxCastMany, py::arg("casts"), py::kw_only(), py::arg("category") = everyBit,
            py::arg("mask") = everyBit, py::arg("kinds") = "all", py::arg("current") = false,
            py::arg("user_data") = false)
        .def(
            "box_cast",
            [](Shared& s, py::handle box, float dx, float dy, std::uint64_t category, std::uint64_t mask,
               const std::string& kinds, bool current, bool u) {
                const auto b = coordinates(py::array_t<float>::ensure(box).reshape({1, 4}), "box", 4, 1);
                // One row in the layout boxCast reads: the four coordinates of the box, then the
                // translation.
                py::array_t<float, py::array::c_style> c({py::ssize_t{1}, py::ssize_t{6}});
                for (py::ssize_t i = 0; i < 4; ++i) c.mutable_at(0, i) = b.at(0, i);
                c.mutable_at(0, 4) = dx, c.mutable_at(0, 5) = dy;
                return single(batch(s, &BroadPhase::boxCast, c, matchOf(category, mask, kinds, current), true, u),
                              true);
            },
            doc::boxCast, py::arg("box"), py::arg("dx"), py::arg("dy"), py::kw_only(), py::arg("category") = everyBit,
            py::arg("mask") = everyBit, py::arg("kinds") = "all", py::arg("current") = false,
            py::arg("user_data") = false)
        .def(
            "ray_cast_first_many",
            [](Shared& s, py::handle segments, std::uint64_t category, std::uint64_t mask, const std::string& kinds, bool current) {
                const auto seg = coordinates(segments, "segments", 4);
                const auto n = static_cast<std::size_t>(seg.shape(0));
                // Each segment has exactly one result, a hit or noHit, so the sizes are known in
                // advance and no offsets are needed.
                std::vector<Handle> handles(n);
                std::vector<std::uint64_t> userData(n);
                std::vector<float> fractions(n);
                // matchOf runs inside the lambda, without the GIL. That is allowed because it
                // works on a std::string and plain values; if it throws, both guards are undone on
                // the way out.
                withoutGil(s, [&](BroadPhase& phase) {
                    phase.rayCastFirst(seg.data(), n, matchOf(category, mask, kinds, current), handles.data(), userData.data(),
                                       fractions.data());
                });
                // The returned order is handles, fractions, user data, whereas rayCastFirst takes
                // the user data before the fractions.
                return py::make_tuple(column(std::move(handles)), column(std::move(fractions)),
                                      column(std::move(userData)));
            },
            doc::rayCastFirstMany, py::arg("segments"), py::kw_only(), py::arg("category") = everyBit,
            py::arg("mask") = everyBit, py::arg("kinds") = "all", py::arg("current") = false)
        .def(
            "ray_cast_first",
            [](Shared& s, float x0, float y0, float x1, float y1, std::uint64_t category,
               std::uint64_t mask, const std::string& kinds, bool current) -> py::object {
                // A plain array on the stack is enough here: the result has a fixed size, so
                // neither numpy nor `batch` is needed.
                const float seg[4] = {x0, y0, x1, y1};
                Handle h;
                std::uint64_t userData;
                float fraction;
                // The GIL is kept for a single segment, which also allows the tuple below to be
                // made under the same lock.
                Exclusive lock(s);
                s.phase.rayCastFirst(seg, 1, matchOf(category, mask, kinds, current), &h, &userData, &fraction);
                // Tested before the fraction is looked at, since without a hit there is no
                // fraction to report.
                if (h == BroadPhase::noHit) return py::none();
                return py::make_tuple(h, fraction);
            },
            doc::rayCastFirst, py::arg("x0"), py::arg("y0"), py::arg("x1"), py::arg("y1"), py::kw_only(),
            py::arg("category") = everyBit, py::arg("mask") = everyBit, py::arg("kinds") = "all",
            py::arg("current") = false)
        .def("is_live", locked(&BroadPhase::isLive), doc::isLive, py::arg("handle"))
        .def("is_colliding", locked(&BroadPhase::isColliding), doc::isColliding, py::arg("handle"))
        .def(
            "box",
            [](Shared& s, Handle h) {
                Exclusive lock(s);
                // A copy of the box, so the four values of the tuple belong to the same moment.
                const Box b = s.phase.box(h);
                return py::make_tuple(b.minX, b.minY, b.maxX, b.maxY);
            },
            doc::box, py::arg("handle"))
        .def("user_data", option(&Options::userData), doc::userData, py::arg("handle"))
        .def(
            "filter",
            [](Shared& s, Handle h) {
                Exclusive lock(s);
                // Category and mask come from one read under one lock. Two separate calls could
                // see a set_filter of another thread in between and return a pair that the box
                // never had.
                const Options o = s.phase.options(h);
                return py::make_tuple(o.category, o.mask);
            },
            doc::filter, py::arg("handle"))
        .def("is_static", option(&Options::isStatic), doc::isStatic, py::arg("handle"))
        .def("set_user_data", locked(&BroadPhase::setUserData), doc::setUserData, py::arg("handle"),
             py::arg("user_data"))
        .def("set_filter", locked(&BroadPhase::setFilter), doc::setFilter, py::arg("handle"), py::arg("category"),
             py::arg("mask"))
        .def("set_static", locked(&BroadPhase::setStatic), doc::setStatic, py::arg("handle"), py::arg("static"))
        .def("__len__", locked(&BroadPhase::size), doc::len)
        .def(
            "statistics",
            [](Shared& s) {
                Exclusive lock(s);
                // All figures come from this one copy, so they describe the same state of the
                // structure.
                const Statistics st = s.phase.statistics();
                py::dict d;
                d["boxes"] = st.boxes, d["pairs"] = st.pairs, d["begun"] = st.begun, d["ended"] = st.ended;
                d["threads"] = st.threads, d["band_height"] = st.bandHeight, d["origin_y"] = st.originY;
                d["added"] = st.added, d["removed"] = st.removed, d["moved"] = st.moved;
                // Times are kept as whole nanoseconds and reported in seconds: 2500000 becomes
                // 0.0025.
                d["step_threads"] = st.stepThreads, d["step_seconds"] = st.stepNanoseconds * 1e-9;
                d["bands"] = st.bands, d["settled"] = st.settled, d["bytes"] = st.bytes;
                // Refers into the local copy `st`, which lives until the dict is returned.
                const korvel::StepPhases& p = st.phases;
                py::dict phases;
                phases["layout"] = p.layout * 1e-9, phases["assign"] = p.assign * 1e-9;
                // The names "settled" and "bands" occur in the outer dict as well. There they are
                // counts, here the seconds spent in the phases of that name, which is why the
                // phases have a dict of their own.
                phases["settled"] = p.settled * 1e-9, phases["bands"] = p.bands * 1e-9;
                phases["levels"] = p.levels * 1e-9, phases["newcomers"] = p.newcomers * 1e-9;
                phases["sort"] = p.sort * 1e-9, phases["events"] = p.events * 1e-9;
                phases["commit"] = p.commit * 1e-9;
                d["phase_seconds"] = phases;
                return d;
            },
            doc::statistics)
        .def("validate", locked(&BroadPhase::validate), doc::validate);

    // A function of the module and not a method, as it needs no existing structure. `b` may be
    // given by position, `threads` only by name, so that a number cannot be taken for a second
    // set.
    m.def("overlaps", &overlapsOf, doc::overlaps, py::arg("a"), py::arg("b") = py::none(), py::kw_only(),
          py::arg("threads") = 1u);
}
