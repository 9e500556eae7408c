// What the history scan on C values keeps from one call to the next (ScanRecall, Memories), keyed
// to the lines' scan fields and the bars it read, and the loading of a line against it
// (load_keyed_line). Uses scan_values.cpp and seen_bars.cpp.

namespace {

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
                     const ScanRecall::Entry** found, const tk::CollectorHeld& held) {
  if (!plain_line(ln, checked_type) || !f->fields.open(ln, held)) return false;
  const tk::InstanceDict& d = f->fields;
  if (const ScanRecall::Entry* e = recall.unchanged(d.dict())) {
    *key = e->now;
    *found = e;
    fill_line(f, *key);
    return true;
  }
  if (const MadeLines::Made* m = MadeLines::get().unchanged(d.dict())) {
    // As the rebuild made it: a new line's defaults for the rest.
    *key = ScanKey{};
    key->f.end_bar_index = m->end_bar_index;
    key->f.end_time = m->end_time;
    key->f.ledge_value = m->ledge_value;
    key->int_time = m->int_time;
    key->int_price = m->int_price;
    *found = recall.find(*key);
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

}  // namespace
