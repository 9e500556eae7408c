// extend_ledge_to_first_cross_from_history: the history scan on C values (ScanBars, CLine, the
// accessor CValueScan, extend_from_history_c), the statements where it gives up, and the
// operation itself. The sealed scan uses its bar views (CView) and the scan over the bars before
// the first bar (scan_alike_bars). Uses state.hpp, rebuild_lines.cpp and extension.cpp.

namespace {

// ---- extension from history on C values ------------------------------------------------------
// When the indicator's attributes and settings are plain (capi_toolkit/plain.hpp), its series are
// of the series interface and every value involved is an exact number, nothing that
// extend_from_history does for a line can run code: each read would give the same object until
// the scan itself writes it, and no one can see a field between two of its writes. Then the scan
// runs on C values: the line's fields are read once, the bars in place, and only the final value
// of each field the statements change is written back (the bar index object itself where the
// statements store it). Anything else (another type, a value that is not an exact number, a bar
// the series cannot give) declines before the first write, and the statements run instead.

// The bar view of the bar y bars back, as C doubles.
struct CView {
  double ohlc_min, ohlc_max, bar_min, bar_max;
};

// make_view on C values: one bar's close, open, high and low.
CView make_cview(double cv, double ov, double hv, double lv, bool only_body) {
  // min/max keep the first operand (the close) unless a later one is strictly less (greater).
  double lo = cv, hi = cv;
  for (double x : {ov, hv, lv}) {
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  CView v;
  v.ohlc_min = lo;
  v.ohlc_max = hi;
  if (only_body) {
    v.bar_min = ov < cv ? ov : cv;
    v.bar_max = ov > cv ? ov : cv;
  } else {
    v.bar_min = lo;
    v.bar_max = hi;
  }
  return v;
}

// What all lines of one call share: the line list (an exact list), the indicator's bar index,
// the four price series and the time series, and the two settings, each read once.
struct ScanBars {
  Ref ledges, bar_object, close, open, high, low, time, settings, only_body_cross, threshold;
  Py_ssize_t bar = 0;
  series_read::Column c, o, h, l, t;
  bool only_body = false;
  double limit = 0;
  PyTypeObject* checked_type = nullptr;  // see load_line

  // The five series as SeenBars keeps them.
  SeenBars<5>::Columns columns() const { return {&c, &o, &h, &l, &t}; }

  bool load(PyObject* self) {
    checked_type = nullptr;
    views_.clear();
    FieldsSeen own, set;
    own.open(self);
    if (!own.read(self, names().ledges, &ledges) || !PyList_CheckExact(ledges.get())) return false;
    if (!own.read(self, names().bar_index, &bar_object) || !tk::exact_ssize(bar_object.get(), &bar)) return false;
    if (!own.read(self, names().close, &close) || !c.open(close.get())) return false;
    if (!own.read(self, names().open, &open) || !o.open(open.get())) return false;
    if (!own.read(self, names().high, &high) || !h.open(high.get())) return false;
    if (!own.read(self, names().low, &low) || !l.open(low.get())) return false;
    if (!own.read(self, names().time, &time) || !t.open(time.get())) return false;
    if (!own.read(self, names().settings, &settings)) return false;
    set.open(settings.get());
    if (!set.read(settings.get(), names().only_body_cross, &only_body_cross) ||
        !tk::plain_truth(only_body_cross.get(), &only_body)) {
      return false;
    }
    return set.read(settings.get(), names().ledge_extend_bar_cross_threshold, &threshold) &&
           tk::detail::as_exact_double(threshold.get(), &limit);
  }

  // For a sealed run: the same series, settings and line list at the bar the run's clock (the
  // clock of every series) now stands at.
  void at_bar(const Ref& bar_index, Py_ssize_t index) {
    bar_object = bar_index;
    bar = index;
    for (series_read::Column* col : {&c, &o, &h, &l, &t}) col->pos = index;
    views_.clear();
  }

  // The views of the bars 0 to y bars back (views()[k] for k bars back), worked out once for all
  // lines of the call; nullptr where one of those bars cannot be read on C values. Only for the
  // bars the series hold: y <= listed().
  const CView* views(Py_ssize_t y) {
    if (y < static_cast<Py_ssize_t>(views_.size())) return views_.data();
    return extend_views(y);
  }

  // The most bars back that any of the five series reads from its list (-1: none); further back
  // every read is the series' fill. False where the current bar is past the end of a list (that
  // read raises), so that the bars up to listed() are all in the lists.
  bool listed(Py_ssize_t* out) const {
    Py_ssize_t most = -1;
    for (const series_read::Column* col : {&c, &o, &h, &l, &t}) {
      if (col->pos >= PyList_GET_SIZE(col->values)) return false;
      if (col->pos > most) most = col->pos;
    }
    *out = most;
    return true;
  }

  // The view of a bar before the first bar of every series: of their fills, when they are exact
  // numbers.
  bool fill_view(CView* v) const {
    double cv, ov, hv, lv;
    if (!tk::detail::as_exact_double(c.fill, &cv) || !tk::detail::as_exact_double(o.fill, &ov) ||
        !tk::detail::as_exact_double(h.fill, &hv) || !tk::detail::as_exact_double(l.fill, &lv)) {
      return false;
    }
    *v = make_cview(cv, ov, hv, lv, only_body);
    return true;
  }

 private:
  const CView* extend_views(Py_ssize_t y);
  std::vector<CView> views_;  // views_[k]: k bars back, for k = 0, 1, ... as far as asked
};

// Works out the views (make_view, on C values) up to y bars back; nullptr where a bar's value is
// not an exact number or the series cannot give the bar. y is at most listed(), so that every
// view is of a bar some list holds, or of the fills.
const CView* ScanBars::extend_views(Py_ssize_t y) {
  Py_ssize_t k = static_cast<Py_ssize_t>(views_.size());
  // The four lists as they stand: nothing runs while the views are worked out.
  struct Values {
    PyObject** items;
    Py_ssize_t size, pos;
    PyObject* fill;
    // series[-back], as series_read::Column::at
    bool get(Py_ssize_t back, double* out) const {
      PyObject* v;
      if (pos < 0 || pos - back < 0) {
        v = fill;
      } else if (pos - back < size) {
        v = items[pos - back];
      } else {
        return false;
      }
      if (PyFloat_CheckExact(v)) {
        *out = PyFloat_AS_DOUBLE(v);
        return true;
      }
      return tk::detail::as_exact_double(v, out);
    }
  };
  auto values = [](const series_read::Column& col) {
    return Values{reinterpret_cast<PyListObject*>(col.values)->ob_item, PyList_GET_SIZE(col.values), col.pos, col.fill};
  };
  const Values vc = values(c), vo = values(o), vh = values(h), vl = values(l);
  views_.reserve(static_cast<size_t>(y) + 1);
  for (; k <= y; ++k) {
    double cv, ov, hv, lv;
    if (!vc.get(k, &cv) || !vo.get(k, &ov) || !vh.get(k, &hv) || !vl.get(k, &lv)) return nullptr;
    views_.push_back(make_cview(cv, ov, hv, lv, only_body));
  }
  return views_.data();
}

// The history scan over the bars y = hi down to lo that are all alike: bars before the first bar
// of every series, whose every read is the series' fill. For the accessors on C values, which
// also offer fill_view(), bar_index(), extend_end() and add_count(n). The rules
// of scan_history are followed, but worked out in a few steps however many bars there are: a
// line that does not cross them is left as it is; one that does is extended on the first (when
// its end time is earlier), opens its watch on the first bar after the extension and then counts
// one cross per bar.
template <class A>
void scan_alike_bars(A& a, Py_ssize_t hi, Py_ssize_t lo) {
  const CView v = a.fill_view();
  if (!a.range_cross(v)) return;  // no range cross: no branch acts
  const bool counted = a.counted_cross(v);
  Py_ssize_t y = hi;
  if (!a.extended()) {
    if (!a.extends_at(y)) return;  // the same time on every one: none extends the line
    a.set_extend_end(a.bar(y));
    a.set_extended();
    if (--y < lo) return;
  }
  if (!a.checked()) {
    // The first bar b = bar - y after extend_end opens the watch: y < bar - extend_end.
    const Py_ssize_t extend_end = a.extend_end();
    Py_ssize_t after;
    if (!tk::sub_overflows(a.bar_index(), extend_end, &after)) {
      if (after <= lo) return;
      if (after - 1 < y) y = after - 1;
    } else if (extend_end > 0) {
      return;  // bar - extend_end is below every y
    }
    if (counted) a.count_watch_cross();
    a.end_watch_at(a.bar(y));
    a.set_checked();
    if (--y < lo) return;
  }
  // Watched: each of the bars y .. lo counts its cross, then is accepted within the limit or
  // marks the line violated.
  if (!counted) {
    // The count stays as it is: every bar has the verdict of the last.
    lumaret_lines::watch_bar(a, false, a.bar(lo));
    return;
  }
  // The j-th bar (j = 1 .. bars) brings the count to count + j; the accepted ones come first.
  const Py_ssize_t bars = y - lo + 1;
  const auto accepted = static_cast<Py_ssize_t>(lumaret_lines::watch_bars_accepted(a.watch_count(), a.watch_limit(), bars));
  if (accepted > 0) a.end_watch_at(a.bar(y - accepted + 1));
  if (accepted < bars) a.violate();
  a.add_count(bars);
}

// What the history scan of a line reads of it and leaves as it is (its end, its price), and the
// fields of the extension and the watch, which it reads and writes. Two lines with the same of
// these go through the bars alike.
#define LUMARET_SCAN_KEPT(X) X(end_bar_index) X(end_time) X(ledge_value)
#define LUMARET_SCAN_STATE(X)                                                        \
  X(extended) X(extend_end_bar_index) X(historical_extend_bar_crosses_checked)       \
  X(bar_crosses_post_extend) X(post_extend_end_bar_index) X(violated)

struct ScanFields {
#define LUMARET_SCAN_MEMBER(name) decltype(LineValues::name) name{};
  LUMARET_SCAN_KEPT(LUMARET_SCAN_MEMBER)
  LUMARET_SCAN_STATE(LUMARET_SCAN_MEMBER)
#undef LUMARET_SCAN_MEMBER

  static ScanFields of(const LineValues& v) {
    ScanFields f;
#define LUMARET_SCAN_READ(name) f.name = v.name;
    LUMARET_SCAN_KEPT(LUMARET_SCAN_READ)
    LUMARET_SCAN_STATE(LUMARET_SCAN_READ)
#undef LUMARET_SCAN_READ
    return f;
  }
  // The fields the scan writes, into a line whose other fields are these already.
  void write_scan(LineValues& v) const {
#define LUMARET_SCAN_WRITE(name) v.name = name;
    LUMARET_SCAN_STATE(LUMARET_SCAN_WRITE)
#undef LUMARET_SCAN_WRITE
  }
  // Equal prices and times compare equal (a NaN never does): the scan's comparisons then agree.
  bool operator==(const ScanFields& o) const {
#define LUMARET_SCAN_SAME(name) &&name == o.name
    return true LUMARET_SCAN_KEPT(LUMARET_SCAN_SAME) LUMARET_SCAN_STATE(LUMARET_SCAN_SAME);
#undef LUMARET_SCAN_SAME
  }
};

// What the scan knows of a line it has gone through, written once for the sealed run and the
// C values across calls. A line's scan of the bars from its end up to bar `scanned` leaves it with
// fields that the same bars, gone through again, do not change (only a range cross acts, and
// none of those bars brings one that acts on them): a later scan of it starts after `scanned`.
inline Py_ssize_t resumed_start(Py_ssize_t start, Py_ssize_t bar, Py_ssize_t scanned) {
  return scanned >= 0 && bar - scanned - 1 < start ? bar - scanned - 1 : start;
}

// Whether a line made with the scan fields `origin`, which another line started from before the
// scan went through it up to bar `scanned` and left it with `now`, is on bar `bar` what the scan
// makes of it: a watched line's scan looks at the current bar only, so `now` is that only when
// neither was watched at the first scan and a watched `now` went through every bar up to the
// last.
inline bool takes_over(const ScanFields& origin, const ScanFields& now, Py_ssize_t scanned, Py_ssize_t bar) {
  return scanned >= 0 && scanned < bar && !origin.historical_extend_bar_crosses_checked &&
         (!now.historical_extend_bar_crosses_checked || scanned == bar - 1);
}

// `lo < value and hi > value` on C values: a cross of the line's price by a bar view's bounds.
inline bool c_crosses(double lo, double hi, double value) { return lo < value && hi > value; }

// The fields the history scan writes, as bits.
enum Wrote : unsigned {
  kWroteExtendEnd = 1,
  kWroteExtended = 2,
  kWroteCount = 4,
  kWrotePostEnd = 8,
  kWroteChecked = 16,
  kWroteViolated = 32,
};

// One line's fields as the scan sees them (v). The four every scan reads are loaded first; the
// rest (what a cross reads or a write replaces) only when a cross asks for them, before any
// write.
struct CLine {
  LineValues v;  // end_bar_index, historical_extend_bar_crosses_checked, ledge_value, extended; then
                 // end_time, extend_end_bar_index, bar_crosses_post_extend
  bool end_time_exact = false, extend_end_exact = false;
  // The fields the scan has written (Wrote), each with its last value in v.
  unsigned writes = 0;
  bool rest_loaded = false;
  tk::InstanceDict fields;

  // The fields read or replaced on a cross; false when one is not there or not plain.
  bool load_rest() {
    if (rest_loaded) return true;
    tk::Borrowed r;
    if (!(r = fields.get(names().end_time))) return false;
    end_time_exact = tk::detail::as_exact_double(r, &v.end_time);
    if (!(r = fields.get(names().extend_end_bar_index)) || !plain_value(r)) return false;
    extend_end_exact = tk::exact_ssize(r, &v.extend_end_bar_index);
    if (!(r = fields.get(names().bar_crosses_post_extend)) || !tk::exact_ssize(r, &v.bar_crosses_post_extend)) {
      return false;
    }
    // The counts stay far below 2**53, where an int and its double compare alike.
    if (!moderate(v.bar_crosses_post_extend)) return false;
    if (!(r = fields.get(names().post_extend_end_bar_index)) || !plain_value(r)) return false;
    rest_loaded = (r = fields.get(names().violated)) && plain_value(r);
    return rest_loaded;
  }
};

// `checked_type`: a line type already found to keep every field below plain in this call.
bool plain_line(PyObject* ln, PyTypeObject** checked_type) {
  // Every field the scan reads or writes must be a plain instance field that is there now, so
  // that writing its final value once leaves the line's dictionary as the statements leave it;
  // and its value is then the dictionary's entry.
  if (Py_TYPE(ln) != *checked_type) {
    for (PyObject* name : {names().end_bar_index, names().historical_extend_bar_crosses_checked, names().ledge_value,
                           names().extended,
                           names().end_time, names().extend_end_bar_index, names().bar_crosses_post_extend,
                           names().post_extend_end_bar_index, names().violated}) {
      if (!tk::plain_field(ln, name)) return false;
    }
    *checked_type = Py_TYPE(ln);
  }
  return true;
}

bool load_line(PyObject* ln, CLine* f, PyTypeObject** checked_type) {
  if (!plain_line(ln, checked_type) || !f->fields.open(ln)) return false;
  tk::Borrowed r;
  return (r = f->fields.get(names().end_bar_index)) && tk::exact_ssize(r, &f->v.end_bar_index) &&
         (r = f->fields.get(names().historical_extend_bar_crosses_checked)) &&
         tk::plain_truth(r, &f->v.historical_extend_bar_crosses_checked) &&
         (r = f->fields.get(names().ledge_value)) && tk::detail::as_exact_double(r, &f->v.ledge_value) &&
         (r = f->fields.get(names().extended)) && tk::plain_truth(r, &f->v.extended);
}

// Where the C-value accessor cannot work on a value: nothing is written yet, and the statements
// run instead.
struct ScanGivesUp {};

// The accessor of the history scan on C values: the line's fields as CLine loads them, the bars
// as ScanBars views them. What the scan writes stays in the CLine (each index field's bar as y
// bars back) until commit() writes the final values.
class CValueScan : public lumaret_lines::Values {
 public:
  using View = CView;
  using Bar = Py_ssize_t;  // y bars back
  static constexpr bool kFreeReads = true;

  // `scanned`: the last bar a scan has gone through with the line as it is now, or -1 (ScanRecall).
  CValueScan(ScanBars& s, CLine& f, Py_ssize_t scanned = -1)
      : s_(s), f_(f), v_(f.v), bar_(s.bar), scanned_(scanned) {}

  void begin() {
    if (tk::sub_overflows(bar_, v_.end_bar_index, &bar_count_to_loop_)) give_up();
  }
  const CView& current() const {
    const CView* now = s_.views(0);
    if (!now) give_up();
    return *now;
  }
  Py_ssize_t start() const {
    // While it is extended but not watched, the statements compare b > extend_end at every bar,
    // crossing or not (kFreeReads passes over the bars that do not cross): an exact int.
    if (v_.extended) extend_end();
    if (bar_count_to_loop_ == PY_SSIZE_T_MIN) give_up();
    const Py_ssize_t start = bar_count_to_loop_ - 1 < 0 ? 0 : bar_count_to_loop_ - 1;
    Py_ssize_t oldest;
    if (tk::sub_overflows(bar_, start, &oldest)) give_up();  // every b = bar - y fits
    return resumed_start(start, bar_, scanned_);
  }
  Py_ssize_t alike(Py_ssize_t start) {
    Py_ssize_t listed;
    if (!s_.listed(&listed)) give_up();
    const Py_ssize_t in_lists = std::min(start, listed);
    if (start > in_lists) scan_alike_bars(*this, start, in_lists + 1);
    if (in_lists >= 0 && !(views_ = s_.views(in_lists))) give_up();
    return in_lists;
  }
  const CView& view(Py_ssize_t y) const { return views_[y]; }
  static Py_ssize_t bar(Py_ssize_t y) { return y; }

  bool extended() const { return v_.extended; }
  bool checked() const { return v_.historical_extend_bar_crosses_checked; }
  bool range_cross(const CView& v) const { return c_crosses(v.ohlc_min, v.ohlc_max, v_.ledge_value); }
  bool counted_cross(const CView& v) const { return c_crosses(v.bar_min, v.bar_max, v_.ledge_value); }
  bool extends_at(Py_ssize_t y) const {
    PyObject* pt = s_.t.at(-y);
    double when;
    if (!line().end_time_exact || !pt || !tk::detail::as_exact_double(pt, &when)) give_up();
    return v_.end_time < when;
  }
  bool after_extend_end(Py_ssize_t y) const { return bar_ - y > extend_end(); }
  // The writes: each field's value as the scan goes (an index field's bar as y bars back).
  void set_extend_end(Py_ssize_t y) {
    CLine& f = line();
    f.v.extend_end_bar_index = bar_ - y;
    f.extend_end_exact = true;
    f.writes |= kWroteExtendEnd;
  }
  void set_extended() {
    line().v.extended = true;
    f_.writes |= kWroteExtended;
  }
  void set_checked() {
    line().v.historical_extend_bar_crosses_checked = true;
    f_.writes |= kWroteChecked;
  }
  // lumaret_lines::watch_bar's
  void count_watch_cross() {
    ++line().v.bar_crosses_post_extend;
    f_.writes |= kWroteCount;
  }
  Py_ssize_t watch_count() const { return line().v.bar_crosses_post_extend; }
  double watch_limit() const { return s_.limit; }
  void end_watch_at(Py_ssize_t y) {
    line().v.post_extend_end_bar_index = bar_ - y;
    f_.writes |= kWrotePostEnd;
  }
  void violate() {
    line().v.violated = true;
    f_.writes |= kWroteViolated;
  }

  // scan_alike_bars
  CView fill_view() const {
    CView v;
    if (!s_.fill_view(&v)) give_up();
    return v;
  }
  Py_ssize_t bar_index() const { return bar_; }
  Py_ssize_t extend_end() const {
    if (!line().extend_end_exact) give_up();
    return v_.extend_end_bar_index;
  }
  void add_count(Py_ssize_t n) {
    if (tk::add_overflows(line().v.bar_crosses_post_extend, n, &v_.bar_crosses_post_extend)) give_up();
    f_.writes |= kWroteCount;
  }

  // The final values, each written once, into the fields (plain, there, and holding plain
  // values: load_line, CLine::load_rest) as the assignments would store them: a bar index is
  // the indicator's bar_index object itself where the scan wrote the current bar.
  void commit() const {
    auto bar_at = [&](Py_ssize_t b) { return b == bar_ ? s_.bar_object : tk::integer(b); };
    const unsigned w = f_.writes;
    if (w & kWroteExtendEnd) f_.fields.set(names().extend_end_bar_index, bar_at(v_.extend_end_bar_index).get());
    if (w & kWroteExtended) f_.fields.set(names().extended, Py_True);
    if (w & kWroteCount) f_.fields.set(names().bar_crosses_post_extend, tk::integer(v_.bar_crosses_post_extend).get());
    if (w & kWrotePostEnd) f_.fields.set(names().post_extend_end_bar_index, bar_at(v_.post_extend_end_bar_index).get());
    if (w & kWroteChecked) f_.fields.set(names().historical_extend_bar_crosses_checked, Py_True);
    if (w & kWroteViolated) f_.fields.set(names().violated, Py_True);
  }

 private:
  [[noreturn]] static void give_up() { throw ScanGivesUp{}; }
  // The line, with the fields a cross reads or a write replaces loaded (at the first use).
  CLine& line() const {
    if (!f_.load_rest()) give_up();
    return f_;
  }

  ScanBars& s_;
  CLine& f_;
  LineValues& v_;
  const Py_ssize_t bar_;
  const Py_ssize_t scanned_;
  Py_ssize_t bar_count_to_loop_ = 0;
  const CView* views_ = nullptr;
};

// ---- what the scan on C values keeps across calls ----------------------------------------------
// Between two calls anything can run: the host's code, the user's, a subclass's. So what the scan
// keeps of a line is keyed to nothing that could change unseen: not to the line object but to its
// scan fields (ScanKey: the line a later call finds with those fields, whichever object it is,
// goes through the same bars alike), and to the bars themselves (SeenBars: the very value objects
// the scan read, held so that an equal pointer is the same immutable number), the bar numbering
// and the two settings. Everything is checked again at each call, and what no longer holds is
// dropped before any line is looked at.

// A line's scan fields when each holds a value of the type the scan itself stores there (exact
// ints, True or False) or, for its end time and price, an exact number: equal keys are then
// fields equal in type and value.
struct ScanKey {
  ScanFields f;
  bool int_time = false, int_price = false;
  bool operator==(const ScanKey& o) const { return f == o.f && int_time == o.int_time && int_price == o.int_price; }
};

// The lines the scan on C values went through in the last call over the same series, by their
// scan fields, and the bars it read.
class ScanRecall {
 public:
  struct Entry {
    ScanKey origin;      // the fields the line had before the first scan of the chain
    ScanKey now;         // the fields the last scan left
    Py_ssize_t scanned;  // the bar of the last scan
    unsigned writes;     // the fields the scans of the chain wrote (Wrote)
    bool from_origin;    // `now` is what one scan of a line of `origin` on bar `scanned` makes of it
    Py_ssize_t first = 0;  // the first list position of the bars it depends on (made)
    // The line's dictionary as the scan left it (address and dict_mark): while both are the
    // same, its fields are `now`, unread.
    PyObject* dict = nullptr;
    uint64_t mark = 0;
  };

  // A call's use of the memory: the lines it goes through replace the last call's when it
  // returns; when it raises, they are dropped. One call at a time: a call within another (from
  // code the statements run) goes without.
  class Call;

  // The entry of the last call whose line's dictionary is `dict`, unchanged since, or nullptr.
  // The lines come in the order of the last call, mostly: the search starts after the last found.
  const Entry* unchanged(PyObject* dict) const {
    const uint64_t mark = dict_mark(dict);
    const size_t n = last_.size();
    if (!mark || n == 0) return nullptr;
    for (size_t k = 0, at = hint_ < n ? hint_ : 0; k < n; ++k, at = at + 1 == n ? 0 : at + 1) {
      const Entry& e = last_[at];
      if (e.dict == dict && e.mark == mark) {
        hint_ = at + 1;
        return &e;
      }
    }
    return nullptr;
  }
  // The entry of the last call for a line of fields `key` (sorted by end bar), or nullptr.
  const Entry* find(const ScanKey& key) const {
    auto by_end = [](const Entry& e, Py_ssize_t end) { return e.now.f.end_bar_index < end; };
    for (auto k = std::lower_bound(last_.begin(), last_.end(), key.f.end_bar_index, by_end);
         k != last_.end() && k->now.f.end_bar_index == key.f.end_bar_index; ++k) {
      if (k->now == key || k->origin == key) return &*k;
    }
    return nullptr;
  }
  // What a line went through in this call: keeps the bars it depends on (from the one after its
  // end). False where they cannot be kept.
  bool made(Entry e, const ScanBars& s) {
    // The bars after its end up to the current one (its position s.bar - offset_); the fills too
    // where that end is before the first bar.
    const Py_ssize_t end = e.now.f.end_bar_index, pos = s.bar - offset_;
    e.first = end >= s.bar ? pos : end < offset_ ? 0 : end - offset_ + 1;
    if (!seen_.reach(s.columns(), e.first)) {
      forget();
      return false;
    }
    made_.push_back(e);
    return true;
  }

 private:
  bool sync(const ScanBars& s) {
    const Py_ssize_t pos = s.c.pos;
    Py_ssize_t listed, changed;
    bool alike = pos >= 0;
    for (const series_read::Column* col : {&s.o, &s.h, &s.l, &s.t}) alike = alike && col->pos == pos;
    if (!alike || !s.listed(&listed) || s.bar - pos != offset_ || s.only_body != only_body_ || !(s.limit == limit_)) {
      forget();
      offset_ = s.bar - pos;
      only_body_ = s.only_body;
      limit_ = s.limit;
      if (!alike || !s.listed(&listed)) return false;
    }
    if (!seen_.sync(s.columns(), pos, &changed)) {
      forget();
      return false;
    }
    if (changed != PY_SSIZE_T_MAX) {
      // What depended on a bar that is not the one read then is gone.
      auto stale = [&](const Entry& e) { return changed < 0 || e.scanned - offset_ >= changed; };
      last_.erase(std::remove_if(last_.begin(), last_.end(), stale), last_.end());
      made_.erase(std::remove_if(made_.begin(), made_.end(), stale), made_.end());
    }
    return true;
  }
  void finish() {
    last_.swap(made_);
    made_.clear();
    auto by_end = [](const Entry& a, const Entry& b) { return a.now.f.end_bar_index < b.now.f.end_bar_index; };
    if (!std::is_sorted(last_.begin(), last_.end(), by_end)) std::stable_sort(last_.begin(), last_.end(), by_end);
    Py_ssize_t first = PY_SSIZE_T_MAX;
    for (const Entry& e : last_) first = std::min(first, e.first);
    seen_.drop_before(first);
  }
  void forget() {
    last_.clear();
    made_.clear();
  }

  friend class Memories;
  friend class Call;
  std::vector<Entry> last_, made_;
  mutable size_t hint_ = 0;  // where unchanged() looks first
  SeenBars<5> seen_;
  Py_ssize_t offset_ = 0;  // bar_index - position of the entries' bars
  bool only_body_ = false;
  double limit_ = 0;
};

// The memories of the last few series the scan went over (several indicators called in turn),
// each found by the list of the close series it was made over: a hint only, as every memory is
// checked against the bars themselves. One set per process (the module is one), kept for it.
class Memories {
 public:
  static Memories& get() {
    static Memories* memories = new Memories;
    return *memories;
  }
  ScanRecall* pick(PyObject* close_values) {
    ++clock_;
    size_t oldest = 0;
    for (size_t k = 0; k < kSlots; ++k) {
      if (keys_[k] == close_values) {
        used_[k] = clock_;
        return &slots_[k];
      }
      if (used_[k] < used_[oldest]) oldest = k;
    }
    ScanRecall& r = slots_[oldest];
    r.forget();
    r.seen_.let_go();
    keys_[oldest] = close_values;
    used_[oldest] = clock_;
    return &r;
  }
  bool busy = false;

 private:
  static constexpr size_t kSlots = 4;
  ScanRecall slots_[kSlots];
  PyObject* keys_[kSlots] = {};  // compared only, never used
  unsigned long long used_[kSlots] = {}, clock_ = 0;
};

class ScanRecall::Call {
 public:
  Call() : memories_(Memories::get().busy ? nullptr : &Memories::get()) {
    if (memories_) memories_->busy = true;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (!memories_) return;
    memories_->busy = false;
    if (r_ && !done_) r_->forget();
  }
  // After the bars are loaded (again, where the statements may have run in between): the memory
  // for them, or nullptr.
  ScanRecall* attach(const ScanBars& s) {
    if (!memories_) return nullptr;
    if (!r_) {
      r_ = memories_->pick(s.c.values);
      r_->made_.clear();
    }
    return r_->sync(s) ? r_ : nullptr;
  }
  void finish() {
    if (r_) r_->finish();
    done_ = true;
  }

 private:
  Memories* memories_;
  ScanRecall* r_ = nullptr;
  bool done_ = false;
};

// The fields of `key` as CLine holds them, loaded.
void fill_line(CLine* f, const ScanKey& key) {
  LineValues& v = f->v;
  v.end_bar_index = key.f.end_bar_index;
  v.end_time = key.f.end_time;
  v.ledge_value = key.f.ledge_value;
  key.f.write_scan(v);
  f->end_time_exact = f->extend_end_exact = f->rest_loaded = true;
}

// The line's fields into `f` and `key`, as load_line and CLine::load_rest read them (none where
// its dictionary is as the last call's scan left it: `recall` knows them), and the last call's
// entry for them (`found`, or nullptr); false (the caller then loads it as load_line does) where
// one of them is not of such a type.
bool load_keyed_line(PyObject* ln, CLine* f, PyTypeObject** checked_type, ScanKey* key, const ScanRecall& recall,
                     const ScanRecall::Entry** found) {
  if (!plain_line(ln, checked_type) || !f->fields.open(ln)) return false;
  const tk::InstanceDict& d = f->fields;
  if (const ScanRecall::Entry* e = recall.unchanged(d.dict())) {
    *key = e->now;
    *found = e;
    fill_line(f, *key);
    return true;
  }
  auto index = [&](PyObject* name, Py_ssize_t* out) {
    tk::Borrowed r = d.get(name);
    return r && tk::exact_ssize(r, out);
  };
  auto flag = [&](PyObject* name, bool* out) {
    tk::Borrowed r = d.get(name);
    if (r.get() != Py_True && r.get() != Py_False) return false;
    *out = r.get() == Py_True;
    return true;
  };
  auto number = [&](PyObject* name, double* out, bool* is_int) {
    tk::Borrowed r = d.get(name);
    if (!r || !tk::detail::as_exact_double(r, out)) return false;
    *is_int = PyLong_CheckExact(r.get());
    return true;
  };
  ScanFields& k = key->f;
  if (!index(names().end_bar_index, &k.end_bar_index) || !number(names().end_time, &k.end_time, &key->int_time) ||
      !number(names().ledge_value, &k.ledge_value, &key->int_price) || !flag(names().extended, &k.extended) ||
      !index(names().extend_end_bar_index, &k.extend_end_bar_index) ||
      !flag(names().historical_extend_bar_crosses_checked, &k.historical_extend_bar_crosses_checked) ||
      !index(names().bar_crosses_post_extend, &k.bar_crosses_post_extend) || !moderate(k.bar_crosses_post_extend) ||
      !index(names().post_extend_end_bar_index, &k.post_extend_end_bar_index) || !flag(names().violated, &k.violated)) {
    return false;
  }
  *found = recall.find(*key);
  fill_line(f, *key);
  return true;
}

// extend_from_history on C values; false (nothing written) when it does not apply. With the
// memory of the last call (`recall`; set to nullptr where it can no longer keep what it needs), a
// line whose fields are the ones a scan left goes on from the bar after that scan, and a line
// with the fields another started from takes over what the scans made of that one.
bool extend_from_history_c(ScanBars& s, PyObject* ln, ScanRecall*& recall) {
  CLine f;
  ScanKey key;
  const ScanRecall::Entry* found = nullptr;
  const bool keyed = recall && load_keyed_line(ln, &f, &s.checked_type, &key, *recall, &found);
  if (!keyed && !load_line(ln, &f, &s.checked_type)) return false;
  const bool watched = key.f.historical_extend_bar_crosses_checked;
  ScanRecall::Entry next{key, key, s.bar, 0, !watched};
  Py_ssize_t scanned = -1;
  if (const ScanRecall::Entry* e = found) {
    if (e->now == key) {
      // The chain of scans goes on from where the last one left the line.
      next.origin = e->origin;
      next.writes = e->writes;
      if (!watched && e->scanned <= s.bar) scanned = e->scanned;
      next.from_origin = e->from_origin && (watched ? e->scanned == s.bar - 1 : e->scanned <= s.bar);
    } else if (e->from_origin && takes_over(e->origin.f, e->now.f, e->scanned, s.bar)) {
      // A line made again: what the scans made of the one with its fields, written as theirs.
      e->now.f.write_scan(f.v);
      f.writes = e->writes;
      scanned = e->scanned;
      next.origin = e->origin;
    }
  }
  CValueScan c_values(s, f, scanned);
  try {
    scan_history(c_values);
  } catch (const ScanGivesUp&) {
    return false;
  }
  c_values.commit();
  if (keyed) {
    next.now.f = ScanFields::of(f.v);
    next.writes |= f.writes;
    next.dict = f.fields.dict();
    next.mark = dict_mark(next.dict);
    if (!recall->made(next, s)) recall = nullptr;
  }
  return true;
}

Ref op_extend_ledge_to_first_cross_from_history(PyObject* const* a) {
  PyObject* self = a[0];
  const Py_ssize_t n = tk::len(attr(self, names().ledges).get());
  ScanBars bars;
  bool loaded = false;
  ScanRecall::Call call;
  ScanRecall* recall = nullptr;
  for (Py_ssize_t x = 0; x < n; ++x) {
    // On C values the list attribute, plain, is the one read for the call.
    Ref line = loaded ? list_item(bars.ledges.get(), x) : tk::getitem(attr(self, names().ledges).get(), x);
    if (!loaded) {
      loaded = bars.load(self);
      recall = loaded ? call.attach(bars) : nullptr;
    }
    if (loaded && extend_from_history_c(bars, line.get(), recall)) continue;
    // The statements may run the host's code, which may change anything read above.
    loaded = false;
    extend_from_history(self, line.get());
  }
  call.finish();
  return tk::boolean(true);
}

}  // namespace
