// The history scan of one line on C values: the line's fields as the scan reads them (CLine,
// load_line) and the accessor that runs the scan on them and writes back only the final values
// (CValueScan). Uses scan_bars.cpp and extension.cpp.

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

bool load_line(PyObject* ln, CLine* f, PyTypeObject** checked_type, const tk::CollectorHeld& held) {
  if (!plain_line(ln, checked_type) || !f->fields.open(ln, held)) return false;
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

}  // namespace
