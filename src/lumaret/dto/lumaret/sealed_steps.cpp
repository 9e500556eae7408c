// The sealed driver's steps on C values: the rebuild, the sort and expiry, the history scan of
// one line, update_rebound and the recovery check. Uses sealed.cpp and the C-value parts it
// builds on (merge_tests.cpp, rebuild.cpp, scan_bars.cpp, rebounds.cpp, recovery_values.cpp).

namespace {

// ---- the line steps on C values

// What the history scan knew of the lines a rebuild cleared, by the scan fields each started
// from (VLine::origin). A line the rebuild makes with the scan fields one of them started from
// goes through the same bars alike, and takes over what the scan made of it.
class ScanMemory {
 public:
  explicit ScanMemory(std::span<const VLine> lines)
      : lines_(lines), sorted_(std::is_sorted(lines.begin(), lines.end(), by_end)) {}

  // For a line the scan has not gone through (scanned -1) on bar `bar`, before its scan.
  void recall(VLine& line, Py_ssize_t bar) {
    const Py_ssize_t end = line.m.v.end_bar_index;
    auto k = lines_.begin();
    if (sorted_) k = lines_.begin() + static_cast<std::ptrdiff_t>(first_ending(end));
    for (; k != lines_.end(); ++k) {
      if (k->m.v.end_bar_index != end) {
        if (sorted_) return;
        continue;
      }
      const ScanFields now = ScanFields::of(line.m.v);
      if (!(k->origin == now)) continue;
      const ScanFields made = ScanFields::of(k->m.v);
      if (!takes_over(k->origin, made, k->scanned, bar)) continue;
      made.write_scan(line.m.v);
      line.origin = now;
      line.scanned = k->scanned;
      return;
    }
  }

 private:
  static bool by_end(const VLine& a, const VLine& b) { return a.m.v.end_bar_index < b.m.v.end_bar_index; }

  // The first of the (sorted) lines that ends at `end` or later, sought from the one found for
  // the line before: the walk makes its lines newest pivot first, so it is mostly at or just
  // before that one.
  size_t first_ending(Py_ssize_t end) {
    size_t at = at_;
    while (at > 0 && lines_[at - 1].m.v.end_bar_index >= end) --at;
    while (at < lines_.size() && lines_[at].m.v.end_bar_index < end) ++at;
    return at_ = at;
  }

  const std::span<const VLine> lines_;
  const bool sorted_;
  size_t at_ = lines_.size();
};

// The accessor of the rebuild (rebuild_lines) in a sealed run: the run's lines as C values, the
// exact pivot lists (can_seal); the merge tests with the bar-cross verdicts the run has worked
// out (CrossVerdicts). The lines it clears are kept aside for the scan's memory (ScanMemory),
// which the lines it leaves unscanned draw on at the end.
//
// A rebuild after new pivots walks the new ones first, from an empty list, and then the pivots
// the last rebuild walked, in the same order, less the oldest ones dropped since (the end of
// that walk). The tests and the merges of a pair do not depend on the bar, only on the two
// lines, the settings and the bars between their ends, which cannot change while the settings
// the run loaded hold. So while none of the earlier pivots passes the tests with a line of the
// new ones, each meets the lines after those in the states it met them in the last walk, and
// merges into the same of them: the walk takes those from the last one's record
// (Sealed::RebuildWalk) instead of testing every line again, and tests the new ones' lines only.
class SealedRebuild {
 public:
  explicit SealedRebuild(Sealed& r) : r_(r), s_(r.rebuild), last_(r.next_walk), walk_(r.last_walk) {
    std::swap(r.last_walk, r.next_walk);
    walk_.valid = false;
    walk_.into.clear();
    walk_.begins.clear();
  }

  Py_ssize_t take_pending() {
    for (VLine& line : r_.before) r_.spare_points.push_back(std::move(line.m.v.by_point_values));
    r_.before.clear();
    new_pivots_ = PyList_GET_SIZE(r_.new_vips.get());
    if (new_pivots_ > 0) {
      r_.before.swap(r_.lines);  // clear_all_ledge
      r_.before_from = r_.expired;
    } else {
      r_.before_from = 0;
      r_.lines.erase(r_.lines.begin(), r_.lines.begin() + static_cast<std::ptrdiff_t>(r_.expired));
    }
    r_.expired = 0;  // the walk goes through r_.lines from its start
    if (PyList_SetSlice(r_.vips.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, r_.new_vips.get()) < 0) tk::throw_error();
    if (PyList_SetSlice(r_.new_vips.get(), 0, PY_SSIZE_T_MAX, nullptr) < 0) tk::throw_error();
    // The walk goes through the processed pivots newest first, in place: nothing changes the
    // exact list while it lasts.
    const Py_ssize_t size = size_ = PyList_GET_SIZE(r_.vips.get());
    if (size < 1) return size;
    const bool loaded = r_.rebuild_loaded;
    if (!loaded && !s_.load(r_.self)) host_changed();
    r_.rebuild_loaded = true;
    if (!s_.at_bar(r_.self) || !s_.current_bar(&bar_)) host_changed();
    from_empty_ = r_.lines.empty();
    replay_ = loaded && from_empty_ && new_pivots_ > 0 && last_.valid && continues_last(size);
    walk_.pivots = size;
    walk_.dropped = r_.pivots_dropped;
    return size;
  }
  void pivot(Py_ssize_t x) {
    n_.load(newest(x), bar_);
    if (!n_.ok) host_changed();
    walk_.begins.push_back(walk_.into.size());
    earlier_ = x >= new_pivots_;
    if (x == new_pivots_) new_lines_ = static_cast<Py_ssize_t>(r_.lines.size());
    if (replay_ && earlier_) {
      const size_t t = static_cast<size_t>(x - new_pivots_);
      at_ = last_.begins[t];
      end_ = last_.begins[t + 1];
    }
  }
  Py_ssize_t line_count() const { return static_cast<Py_ssize_t>(r_.lines.size()); }
  // The lines of the new pivots are tested, from the first one whose overlap bounds hold the
  // pivot's price (most fail that pre-test); after them, while the last walk holds, the lines
  // the pivot merged into then.
  Py_ssize_t next_line(Py_ssize_t y, Py_ssize_t count) {
    const bool replaying = replay_ && earlier_;
    const Py_ssize_t tested = replaying ? std::min(new_lines_, count) : count;
    for (; y < tested; ++y) {
      if (may_overlap(r_.lines[static_cast<size_t>(y)].m, n_)) return y;
    }
    if (!replaying) return count;
    while (at_ < end_ && last_.into[at_] + new_lines_ < y) ++at_;
    return at_ < end_ ? last_.into[at_] + new_lines_ : count;
  }
  // A line next_line gave: past the overlap pre-test, or one the last walk merged the pivot into.
  bool merge_tests(Py_ssize_t y) {
    if (replay_ && earlier_ && y >= new_lines_) return true;
    const ListLine& e = r_.lines[static_cast<size_t>(y)].m;
    const Verdict verdict = c_merge_tests(s_, e, n_, &r_.crosses);
    if (verdict == Verdict::Unknown) host_changed();
    if (verdict == Verdict::Merge && earlier_) replay_ = false;  // it meets a new line: tested from here on
    return verdict == Verdict::Merge;
  }
  void merge(Py_ssize_t y) {
    walk_.into.push_back(y);
    VLine& e = r_.lines[static_cast<size_t>(y)];
    if (e.m.merge_pivot(n_, s_)) e.scanned = -1;
  }
  bool allow_reuse() const { return s_.allow_reuse; }
  void append() {
    VLine& v = r_.lines.emplace_back();
    std::vector<double>& points = v.m.v.by_point_values;
    if (!r_.spare_points.empty()) {
      points = std::move(r_.spare_points.back());
      r_.spare_points.pop_back();
    }
    // Room for the prices that merges put before its own, most often without moving them.
    if (points.capacity() < kPointsRoom) points.reserve(kPointsRoom);
    v.m.made(nullptr, n_, s_);
  }
  void finish() {
    walk_.begins.push_back(walk_.into.size());
    walk_.valid = from_empty_;
    ScanMemory memory(std::span<const VLine>(r_.before).subspan(r_.before_from));
    for (VLine& line : r_.lines) {
      if (line.scanned < 0) memory.recall(line, bar_);
    }
  }

 private:
  static constexpr size_t kPointsRoom = 16;

  // The pivot x of the walk: the processed pivots reversed.
  PyObject* newest(Py_ssize_t x) const { return PyList_GET_ITEM(r_.vips.get(), size_ - 1 - x); }

  // The pivots are the last walk's, less the oldest ones dropped since, followed by the new ones
  // (with the settings loaded since that walk, only the run has changed vips: Sealed::pivots_dropped).
  bool continues_last(Py_ssize_t size) const {
    const Py_ssize_t dropped = r_.pivots_dropped - last_.dropped;
    return dropped >= 0 && last_.pivots - dropped == size - new_pivots_;
  }

  Sealed& r_;
  RebuildSettings& s_;
  const Sealed::RebuildWalk& last_;  // the last rebuild's walk
  Sealed::RebuildWalk& walk_;        // this one's
  Py_ssize_t size_ = 0;  // the processed pivots
  Py_ssize_t bar_ = 0;
  PivotLine n_;
  Py_ssize_t new_pivots_ = 0, new_lines_ = 0;
  bool from_empty_ = false, replay_ = false, earlier_ = false;
  size_t at_ = 0, end_ = 0;  // the entries of the last walk of the pivot being walked
};

void sealed_rebuild(Sealed& r) {
  SealedRebuild rebuild(r);
  rebuild_lines(rebuild);
}

// sort_and_filter_ledges on the last bar: sorted by end bar (stably), the expired ones dropped
// from the front (expire_front over HeldLines: the lines it pops are dropped from the run's
// lines at the end, Sealed::expired; the end bars and the setting `keep` are far from the ends
// of the range, can_seal).
void sealed_sort_and_filter(Sealed& r, Py_ssize_t bar, Py_ssize_t last) {
  if (bar != last) return;
  // Mostly in order already: lines come in only with a rebuild. Each line is moved once, into
  // the run's sorting storage; the dropped lines' prices go to the rebuild's spare lists.
  const std::span<VLine> live = r.live();
  if (order_by_end(std::span<const VLine>(live), [](const VLine& v) { return v.m.v.end_bar_index; }, r.order)) {
    move_in_order(live, r.order, r.sorting);
    for (size_t k = 0; k < r.expired; ++k) r.spare_points.push_back(std::move(r.lines[k].m.v.by_point_values));
    r.lines.swap(r.sorting);
    r.expired = 0;
  }
  HeldLines<VLine> expiry{r.live(), r.keep, bar};
  expire_front<AskLength::AroundEachPop>(expiry);
  r.expired += expiry.k;
}

#ifdef LUMARET_PROFILE
#define LUMARET_SCANNED(n) (state().bars_scanned += (n))
#else
#define LUMARET_SCANNED(n) ((void)0)
#endif

// The accessor of the history scan of sealed runs: the line's C values (VLine), the bars' views
// worked out once in the run (`by_bar[j]`, the view of bar j, for every bar up to the current
// one: the bars cannot change while it lasts).
class SealedScan : public lumaret_lines::Values {
 public:
  using View = CView;
  using Bar = Py_ssize_t;  // the bar index
  static constexpr bool kFreeReads = true;

  SealedScan(const ScanBars& s, const std::vector<CView>& by_bar, VLine& line)
      : s_(s), line_(line), f_(line.m.v), bar_(s.bar), value_(f_.ledge_value), now_(by_bar.data() + s.bar) {}

  void begin() { bar_count_to_loop_ = bar_ - f_.end_bar_index; }
  const CView& current() const {
    LUMARET_SCANNED(1);
    return *now_;
  }
  Py_ssize_t start() const {
    // The bars an earlier scan went through leave the line as it is (VLine::scanned).
    return resumed_start(bar_count_to_loop_ - 1 < 0 ? 0 : bar_count_to_loop_ - 1, bar_, line_.scanned);
  }
  Py_ssize_t alike(Py_ssize_t start) {
    // The bars before the first bar (a pivot's line may end there): all alike, the fills.
    if (start > bar_) {
      scan_alike_bars(*this, start, bar_ + 1);
      start = bar_;
    }
    LUMARET_SCANNED(start + 1);
    return start;
  }
  const CView& view(Py_ssize_t y) const { return now_[-y]; }
  // b from the bar index as the run holds it (not bar_): the loop then counts y, not b, as the
  // statements do, which is the shorter loop.
  Py_ssize_t bar(Py_ssize_t y) const { return s_.bar - y; }

  bool extended() const { return f_.extended; }
  bool checked() const { return f_.historical_extend_bar_crosses_checked; }
  bool range_cross(const CView& v) const { return c_crosses(v.ohlc_min, v.ohlc_max, value_); }
  bool counted_cross(const CView& v) const { return c_crosses(v.bar_min, v.bar_max, value_); }
  bool extends_at(Py_ssize_t y) const {
    PyObject* pt = s_.t.at(-y);
    double when;
    if (!pt || !tk::detail::as_exact_double(pt, &when)) host_changed();
    return f_.end_time < when;
  }
  bool after_extend_end(Py_ssize_t b) const { return b > f_.extend_end_bar_index; }
  void set_extend_end(Py_ssize_t b) { f_.extend_end_bar_index = b; }
  void set_extended() { f_.extended = true; }
  void set_checked() { f_.historical_extend_bar_crosses_checked = true; }
  // lumaret_lines::watch_bar's
  void count_watch_cross() { ++f_.bar_crosses_post_extend; }
  Py_ssize_t watch_count() const { return f_.bar_crosses_post_extend; }
  double watch_limit() const { return s_.limit; }
  void end_watch_at(Py_ssize_t b) { f_.post_extend_end_bar_index = b; }
  void violate() { f_.violated = true; }

  // scan_alike_bars
  CView fill_view() const {
    CView v;
    if (!s_.fill_view(&v)) host_changed();
    return v;
  }
  Py_ssize_t bar_index() const { return bar_; }
  Py_ssize_t extend_end() const { return f_.extend_end_bar_index; }
  void add_count(Py_ssize_t n) {
    if (tk::add_overflows(f_.bar_crosses_post_extend, n, &f_.bar_crosses_post_extend)) host_changed();
  }

 private:
  const ScanBars& s_;
  VLine& line_;
  LineValues& f_;
  const Py_ssize_t bar_;
  const double value_;
  const CView* const now_;  // the current bar's view: now_[-y] is the view y bars back
  Py_ssize_t bar_count_to_loop_ = 0;
};

// extend_ledge_to_first_cross_from_history over the lines of a sealed run (kept out of the run's
// loop, a function of its own for the instruction benchmark).
TK_NOINLINE void sealed_scan_lines(const ScanBars& s, const std::vector<CView>& by_bar, std::span<VLine> lines) {
  for (VLine& f : lines) {
    if (f.scanned < 0) f.origin = ScanFields::of(f.m.v);
    SealedScan sealed(s, by_bar, f);
    scan_history(sealed);
    f.scanned = s.bar;
  }
}

// The per-line tests of update_rebound (rebound_opens on C values), then the expiry, as the
// statements. The series are the run's (can_seal), plain and native over exact numbers.
void sealed_update_rebound(Sealed& r, PyObject* cap, Py_ssize_t bar) {
  PyObject* self = r.self;
  RecentBars bars;
  bars.close = r.host_values[0];
  bars.low = r.host_values[3];
  if (!bars.open(cap, r.low_above.get()) || !bars.ready(r.search)) host_changed();
  const RecentValues values(bars, r.search);
  for (const VLine& line : r.live()) {
    const LineValues& l = line.m.v;
    Py_ssize_t count = 0;
    if (!rebound_opens(values, l.ledge_value, &count)) continue;
    const auto pivots = static_cast<Py_ssize_t>(l.by_point_values.size());
    // The run's Rebound is the package's (can_seal) and its bar_index the bar.
    if (append_own_rebound(r.rebounds.get(), l.ledge_value, bar, l.bar_crosses_post_extend, count, pivots)) continue;
    Ref v = tk::real(l.ledge_value);
    Ref crosses_post = tk::integer(l.bar_crosses_post_extend);
    open_rebound(self, r.rebounds.get(), v.get(), crosses_post.get(), count, pivots);
  }
  ExpiryStatements expiry(self, r.trap.get(), r.rebounds, bar);
  expire_front<AskLength::AfterEachPop>(expiry);
}

// What the recovery check of a sealed run reads of the indicator besides the bars, read at the
// first bar and again after a pause in which others ran (nothing else changes them): `usable`
// when mintick is a plain non-zero float, latest_rebounds a plain exact dict of plain keys
// (latest_keys_plain) holding only the numbers CheckValues subtracts exactly
// (latest_values_numbers; the run itself adds bar indices) and the setting ledge_extend_bar_cross_threshold an exact number; with it the run's
// other operands of the validations as C values (`operands`).
struct SealedCheck {
  bool read = false, usable = false;
  double tick = 0;
  Ref latest;
  CheckValues::Operands operands;

  void load(const Sealed& r) {
    read = true;
    Ref settings, limit;
    PyObject* mintick = r.host_values[7].get();
    usable = PyFloat_CheckExact(mintick) && (tick = PyFloat_AS_DOUBLE(mintick)) != 0 &&
             tk::read_plain(r.self, names().latest_rebounds, &latest) && PyDict_CheckExact(latest.get()) &&
             latest_values_numbers(latest.get()) && latest_keys_plain(latest.get()) && tk::read_plain(r.self, names().settings, &settings) &&
             tk::read_plain(settings.get(), names().ledge_extend_bar_cross_threshold, &limit) &&
             operands.load(r.trap.get(), r.window.get(), r.count_threshold.get(), r.vvip_count.get(), limit.get());
  }
};

// check_rebound_v3 in a sealed run: the whole call on C values (CheckValues) where its operands
// allow, else the statements. Null for a bar whose result holds no success: the run keeps none
// of those.
TK_NOINLINE Ref check_rebound_v3(Sealed& r, PyObject* cap, Py_ssize_t bar, const SealedCheck& check) {
  PyObject* const margins[3] = {r.close_above.get(), r.above_low.get(), r.above_recover.get()};
  if (check.usable) {
    CheckValues values(r.self, r.rebounds.get());
    series_read::Column c, l;
    PyObject* const low = r.host_values[3].get();
    if (c.open(r.host_values[0].get()) && l.open(low) && values.load(c, l, cap, margins, check.tick, check.latest) &&
        values.full(bar, low, check.operands)) {
      return check_rebounds(values);
    }
  }
  PyObject* const args[] = {r.self, cap, margins[0], r.trap.get(), r.window.get(), margins[1], margins[2],
                            r.count_threshold.get(), r.vvip_count.get()};
  return op_check_rebound_v3(args);
}

}  // namespace
