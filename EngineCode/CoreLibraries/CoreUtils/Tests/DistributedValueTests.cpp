/*
 * Tests a process-wide registry of named values and the observers that are told when one changes.
 * Static calls set and read a value by name; an observer of that name, or of all names, hears of a
 * change first through OnValueChanged and then through SignalChanged. Recorder_c writes both into
 * one log, which the tests compare with the expected order. The registry outlives a test, so a
 * test that uses a name deletes it first. The last three tests use threads to check locking and
 * the destruction of an observer during a notice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreSignals/Signal.h"
#include "CoreUtils/DistributedValue.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

// One notice as an observer received it. The value is the one passed along, not read back from the
// registry, so the log shows what was told at that moment.
struct Event_s {
  std::string who;
  std::string what;  // "changed" or "signal"
  std::string name;
  int32_t category;
  Variant value;
};

// An observer that logs what it is told, through both paths.
class Recorder_c : public DistributedValue_c, public SignalTarget {
 public:
  // The label and the log are kept as pointers and must outlive the recorder. An empty name makes
  // a recorder that observes nothing yet.
  Recorder_c(const char* pzWho, const String& cName, std::vector<Event_s>* pcLog)
      : DistributedValue_c(cName), m_pzWho(pzWho), m_pcLog(pcLog) {
    // Connecting the recorder to its own signal puts both paths into the same log, which makes
    // their relative order visible.
    SignalChanged.Connect(this, &Recorder_c::OnSignal);
  }
  ~Recorder_c() override { StopObserving(); }  // the handler uses the members
  void OnValueChanged(const String& cName, int32_t nCategory, const Variant& cValue) override {
    m_pcLog->push_back({m_pzWho, "changed", cName.GetStdString(), nCategory, cValue});
    // The hook comes last, after the entry is logged and with no member used afterwards, because a
    // test may delete the recorder from inside it.
    if (m_fnHook) m_fnHook();
  }
  void OnSignal(const Variant& cValue, const String& cName, int32_t nCategory) {
    m_pcLog->push_back({m_pzWho, "signal", cName.GetStdString(), nCategory, cValue});
  }
  std::function<void()> m_fnHook;

 private:
  const char* m_pzWho;
  std::vector<Event_s>* m_pcLog;
};

// Gives an existing entry both limits by editing it in place, since the AddVariable calls here
// pass only a value and the persist flag.
void AddRange(const String& cName, const Variant& cMin, const Variant& cMax) {
  DistributedValue_c::EditEntry(cName, [&](DistributedValueEntry_t& e) {
    e.m_bHasMin = true;
    e.m_Min = cMin;
    e.m_bHasMax = true;
    e.m_Max = cMax;
  });
}

}  // namespace

// A name that does not exist is ignored by the setters and answered with defaults by the getters:
// void values, the observed category and no presets.
TEST(DistributedValue, MissingNamesAreNeverCreatedBySettersOrGetters) {
  const String name("dv.missing");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c::SetDValue(name, Variant(int32_t(5)));
  DistributedValue_c::SetDefaultDValue(name, Variant(int32_t(5)));
  DistributedValue_c::SetToPreset(name, 0);
  EXPECT_FALSE(DistributedValue_c::DoesVariableExist(name));
  EXPECT_EQ(DistributedValue_c::GetDValue(name).GetType(), T_VOID);
  EXPECT_EQ(DistributedValue_c::GetDefaultDValue(name).GetType(), T_VOID);
  EXPECT_EQ(DistributedValue_c::GetVariableCategory(name), e_DValueCategoryObserved);
  EXPECT_EQ(DistributedValue_c::GetNumPresets(name), 0u);
  // The -1 marks show that GetMinMaxValues leaves its outputs untouched when there is no entry.
  Variant lo(int32_t(-1)), hi(int32_t(-1));
  DistributedValue_c::GetMinMaxValues(name, &lo, &hi);
  EXPECT_EQ(lo, Variant(int32_t(-1)));
  EXPECT_EQ(hi, Variant(int32_t(-1)));
  EXPECT_FALSE(DistributedValue_c::DeleteVariable(name));
  EXPECT_FALSE(DistributedValue_c::DoesVariableExist(name));
}

TEST(DistributedValue, ValuesAreClampedToTheRangeAndRepeatsAreSilent) {
  const String name("dv.clamp");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c::AddVariable(name, Variant(int32_t(3)), true);
  AddRange(name, Variant(int32_t(0)), Variant(int32_t(10)));
  std::vector<Event_s> log;
  Recorder_c observer("o", name, &log);
  // The event count is cumulative, and each real change adds two entries, one for each path.
  // Setting 15 stores 10 and logs two. The final 11 is clamped to 10, equals the stored value and
  // adds nothing, so the comparison must come after the clamping.
  struct Step {
    int32_t set;
    int32_t stored;
    size_t eventsAfter;
  } steps[] = {{15, 10, 2}, {-3, 0, 4}, {5, 5, 6}, {10, 10, 8}, {10, 10, 8}, {11, 10, 8}};
  for (const Step& s : steps) {
    DistributedValue_c::SetDValue(name, Variant(s.set));
    EXPECT_EQ(DistributedValue_c::GetDValue(name), Variant(s.stored)) << s.set;
    EXPECT_EQ(log.size(), s.eventsAfter) << s.set;
  }
  Variant lo, hi;
  observer.GetMinMaxValues(&lo, &hi);
  EXPECT_EQ(lo, Variant(int32_t(0)));
  EXPECT_EQ(hi, Variant(int32_t(10)));
  // A value of another kind that compares equal keeps the stored kind.
  DistributedValue_c::SetDValue(name, Variant(int32_t(1)));
  size_t n = log.size();
  DistributedValue_c::SetDValue(name, Variant(true));
  EXPECT_EQ(log.size(), n);
  EXPECT_EQ(DistributedValue_c::GetDValue(name).GetType(), T_INT32);
}

// Checks the order of notices: observers of the name in the order they joined, each with its
// handler and then its signal, and after them the observers of all names.
TEST(DistributedValue, ObserversAreToldOnceEachNameObserversFirst) {
  const String name("dv.order");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c::AddVariable(name, Variant("a"), true);
  DistributedValue_c::EditEntry(name, [](DistributedValueEntry_t& e) { e.m_eCategory = e_DValueCategoryPreferences; });
  std::vector<Event_s> log;
  // Joins first but is told last, which shows that the two groups are kept apart and not merged by
  // age.
  Recorder_c all("all", String(), &log);
  all.ObserveAll();
  all.ObserveAll();  // joins once
  Recorder_c first("first", name, &log);
  Recorder_c second("second", String(), &log);
  second.Observe(name);
  second.Observe(name);  // observes once

  DistributedValue_c::SetDValue(name, Variant("b"));
  std::vector<std::string> seen;
  for (const Event_s& e : log) {
    seen.push_back(e.who + ":" + e.what);
    EXPECT_EQ(e.name, "dv.order");
    EXPECT_EQ(e.category, e_DValueCategoryPreferences);
    EXPECT_EQ(e.value, Variant("b"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first:changed", "first:signal", "second:changed", "second:signal",
                                            "all:changed", "all:signal"}));
  log.clear();
  all.ForgetAll();
  second.Forget(name);
  DistributedValue_c::SetDValue(name, Variant("c"));
  // Only "first" still observes, so one change leaves its two entries and nothing from the others.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].who, "first");
}

// Changes the observer list from inside a notice, first by deleting the observer being told and
// then by removing one that is still waiting for its turn.
TEST(DistributedValue, ObserversMayForgetAndDieWhileTheyAreTold) {
  const String name("dv.reentrant");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c::AddVariable(name, Variant(int32_t(0)), true);
  std::vector<Event_s> log;
  Recorder_c* a = new Recorder_c("a", name, &log);
  Recorder_c b("b", name, &log);
  Recorder_c c("c", name, &log);
  a->m_fnHook = [&] { delete a; };  // dies in its own handler: gets no signal
  DistributedValue_c::SetDValue(name, Variant(int32_t(1)));
  std::vector<std::string> seen;
  for (const Event_s& e : log) seen.push_back(e.who + ":" + e.what);
  // a's removal does not cost the others their notice.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:changed", "b:changed", "b:signal", "c:changed", "c:signal"}));
  log.clear();
  b.m_fnHook = [&] {
    c.Forget(name);
    // This name has no entry, so nothing is stored; the call matters because it enters the
    // registry again in the middle of a notice.
    DistributedValue_c::SetDValue(String("dv.reentrant.other"), Variant(int32_t(1)));  // re-enters the registry
  };
  DistributedValue_c::SetDValue(name, Variant(int32_t(2)));
  seen.clear();
  for (const Event_s& e : log) seen.push_back(e.who + ":" + e.what);
  // c was removed before its turn and gets neither notice, while b, still attached, gets its
  // signal after the handler returns.
  EXPECT_EQ(seen, (std::vector<std::string>{"b:changed", "b:signal"}));
}

TEST(DistributedValue, ObserversAddedWhileTheListIsToldAreToldToo) {
  const String name("dv.added");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c::AddVariable(name, Variant(int32_t(0)), true);
  std::vector<Event_s> log;
  Recorder_c a("a", name, &log);
  Recorder_c b("b", name, &log);
  std::unique_ptr<Recorder_c> late, lateAll;
  a.m_fnHook = [&] {
    // Without this guard the second change would build new observers again and destroy the first
    // pair in the middle of the notice.
    if (late) return;
    late = std::make_unique<Recorder_c>("late", name, &log);
    lateAll = std::make_unique<Recorder_c>("lateAll", String(), &log);
    lateAll->ObserveAll();
  };
  DistributedValue_c::SetDValue(name, Variant(int32_t(1)));
  std::vector<std::string> seen;
  for (const Event_s& e : log) seen.push_back(e.who + ":" + e.what);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:changed", "a:signal", "b:changed", "b:signal", "late:changed",
                                            "late:signal", "lateAll:changed", "lateAll:signal"}));
  // The next change tells each of them once.
  log.clear();
  DistributedValue_c::SetDValue(name, Variant(int32_t(2)));
  // Four observers with two entries each. More would mean that one added during the first change
  // had been listed twice.
  EXPECT_EQ(log.size(), 8u);
}

// Observing is the one way here, besides AddVariable, to bring a name into being. The new entry
// holds void until a value is set.
TEST(DistributedValue, ObservingAMissingNameMakesAnEntry) {
  const String name("dv.observed");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c observer(name);
  EXPECT_TRUE(DistributedValue_c::DoesVariableExist(name));
  EXPECT_EQ(DistributedValue_c::GetVariableCategory(name), e_DValueCategoryObserved);
  EXPECT_EQ(observer.GetValue().GetType(), T_VOID);
  // Setting through a named observer writes the shared entry, as the static read below shows.
  observer.SetValue(Variant(int32_t(4)));
  EXPECT_EQ(DistributedValue_c::GetDValue(name), Variant(int32_t(4)));
}

TEST(DistributedValue, AnObserverWithoutANameKeepsALocalValue) {
  std::vector<Event_s> log;
  Recorder_c local("local", String(), &log);
  // The local value starts as boolean false, so setting false next counts as a repeat and stays
  // silent.
  EXPECT_EQ(local.GetValue().GetType(), T_BOOL);
  EXPECT_FALSE(local.GetValue().GetBool());
  local.SetValue(Variant(false));
  EXPECT_TRUE(log.empty());
  local.SetValue(Variant(int32_t(7)));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].what, "changed");
  // A local change is reported through the same two paths, with an empty name and the observed
  // category.
  EXPECT_EQ(log[0].name, "");
  EXPECT_EQ(log[0].category, e_DValueCategoryObserved);
  EXPECT_EQ(log[1].what, "signal");
  EXPECT_EQ(local.GetValue(), Variant(int32_t(7)));
}

// Adding an existing name again replaces its value, category and persist flag and drops both
// limits, but keeps the default and the presets. Observers are not told.
TEST(DistributedValue, AddVariableOnAnExistingNameDropsTheRangeSilently) {
  const String name("dv.readd");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c::AddVariable(name, Variant(int32_t(1)), true);
  AddRange(name, Variant(int32_t(0)), Variant(int32_t(5)));
  DistributedValue_c::SetDefaultDValue(name, Variant(int32_t(2)));
  DistributedValue_c::EditEntry(name, [](DistributedValueEntry_t& e) {
    e.m_eCategory = e_DValueCategoryPreferences;
    e.m_cPresets.push_back(Variant(int32_t(3)));
  });
  std::vector<Event_s> log;
  Recorder_c observer("o", name, &log);
  DistributedValue_c::AddVariable(name, Variant(int32_t(9)), false);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(DistributedValue_c::GetDValue(name), Variant(int32_t(9)));
  EXPECT_EQ(DistributedValue_c::GetVariableCategory(name), e_DValueCategoryVariable);
  EXPECT_EQ(DistributedValue_c::GetDefaultDValue(name), Variant(int32_t(2)));
  EXPECT_EQ(DistributedValue_c::GetNumPresets(name), 1u);
  DistributedValueEntry_t e;
  ASSERT_TRUE(DistributedValue_c::FindEntry(name, &e));
  EXPECT_FALSE(e.m_bPersist);
  EXPECT_FALSE(e.m_bHasMin);
  EXPECT_FALSE(e.m_bHasMax);
  // 100 lies above the former maximum of 5 and is stored unchanged, so the limit is really gone
  // and not merely hidden.
  DistributedValue_c::SetDValue(name, Variant(int32_t(100)));
  EXPECT_EQ(DistributedValue_c::GetDValue(name), Variant(int32_t(100)));
}

TEST(DistributedValue, PresetsSetTheValue) {
  const String name("dv.presets");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c::AddVariable(name, Variant(int32_t(1)), true);
  DistributedValue_c::EditEntry(name, [](DistributedValueEntry_t& e) {
    e.m_cPresets = {Variant(int32_t(10)), Variant(int32_t(20))};
    e.m_cNamedPresets[String("high")] = Variant(int32_t(30));
  });
  EXPECT_EQ(DistributedValue_c::GetNumPresets(name), 2u);
  EXPECT_EQ(DistributedValue_c::GetPreset(name, 1), Variant(int32_t(20)));
  // Two presets have the indexes 0 and 1, so 2 is the first one past the end and reads as void.
  EXPECT_EQ(DistributedValue_c::GetPreset(name, 2).GetType(), T_VOID);
  DistributedValue_c::SetToPreset(name, 1);
  EXPECT_EQ(DistributedValue_c::GetDValue(name), Variant(int32_t(20)));
  DistributedValue_c::SetToNamedPreset(name, String("high"));
  EXPECT_EQ(DistributedValue_c::GetDValue(name), Variant(int32_t(30)));
  // Past the end: void without a maximum, the maximum with one (void is above every value).
  DistributedValue_c::SetToPreset(name, 5);
  EXPECT_EQ(DistributedValue_c::GetDValue(name).GetType(), T_VOID);
  DistributedValue_c::EditEntry(name, [](DistributedValueEntry_t& e) {
    e.m_bHasMax = true;
    e.m_Max = Variant(int32_t(50));
  });
  // No preset has this name, so void is set, and the maximum of 50 then takes its place.
  DistributedValue_c::SetToNamedPreset(name, String("none"));
  EXPECT_EQ(DistributedValue_c::GetDValue(name), Variant(int32_t(50)));
}

TEST(DistributedValue, DeletingAWatchedNameIsReportedWhenTheObserverGoes) {
  const String name("dv.deleted");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c::AddVariable(name, Variant(int32_t(1)), true);
  testsupport::AssertRecorder_c asserts;
  {
    // The inner scope ends the observer while the assert recorder is still listening, because the
    // report is made by the destructor.
    DistributedValue_c observer(name);
    observer.Observe(String("dv.deleted.other"));
    EXPECT_TRUE(DistributedValue_c::DeleteVariable(name));
    // The observer keeps its name although the entry behind it is gone.
    EXPECT_EQ(observer.GetName(), name);
  }
  // Exactly one report: the second observed name still has its entry and is left without
  // complaint.
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_NE(asserts.Calls()[0].message.find("Could not find target 'dv.deleted' in target map!\n"), std::string::npos);
  EXPECT_TRUE(DistributedValue_c::DoesVariableExist(String("dv.deleted.other")));
}

// Follows the length of the observer lists to see what copying and assignment carry over: the name
// and the observe-all state, but not extra names added through Observe.
TEST(DistributedValue, CopiesTakeTheNameAndTheObserveAllState) {
  const String name("dv.copy");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c::AddVariable(name, Variant(int32_t(1)), true);
  std::vector<Event_s> log;
  DistributedValue_c source(name);
  source.ObserveAll();
  source.Observe(String("dv.copy.extra"));
  // Setting the name it already has must not list the observer twice; the count of two below would
  // otherwise be three.
  source.SetName(name);
  DistributedValue_c copy(source);
  EXPECT_EQ(copy.GetName(), name);
  DistributedValueEntry_t e;
  ASSERT_TRUE(DistributedValue_c::FindEntry(name, &e));
  // The source and its copy.
  EXPECT_EQ(e.m_cObserverList.size(), 2u);
  ASSERT_TRUE(DistributedValue_c::FindEntry(String("dv.copy.extra"), &e));
  // Only the source observes the extra name, since the copy did not take it over.
  EXPECT_EQ(e.m_cObserverList.size(), 1u);
  DistributedValue_c other(String("dv.copy.other"));
  other = copy;
  ASSERT_TRUE(DistributedValue_c::FindEntry(String("dv.copy.other"), &e));
  // Assignment detached the observer from its old name before it joined the new one, whose list
  // now holds source, copy and other.
  EXPECT_TRUE(e.m_cObserverList.empty());
  ASSERT_TRUE(DistributedValue_c::FindEntry(name, &e));
  EXPECT_EQ(e.m_cObserverList.size(), 3u);
  std::vector<DistributedValueEntry_t> entries;
  DistributedValue_c::GetEntries(e_DValueCategoryAll, &entries);
  // This test made three entries, and other tests in the same process may have left more, hence a
  // lower bound.
  EXPECT_GE(entries.size(), 3u);
}

TEST(DistributedValue, ConcurrentSetAndGet) {
  const String name("dv.concurrent");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c::AddVariable(name, Variant(int32_t(0)), true);
  AddRange(name, Variant(int32_t(0)), Variant(int32_t(1000)));
  std::atomic<int> nTold{0};
  class Counter_c : public DistributedValue_c {
   public:
    Counter_c(const String& cName, std::atomic<int>* pn) : DistributedValue_c(cName), m_pn(pn) {}
    void OnValueChanged(const String&, int32_t, const Variant& v) override {
      // Counts only values within the limits, so a notice carrying an unclamped value would not be
      // counted.
      if (v.GetInt32() >= 0 && v.GetInt32() <= 1000) ++*m_pn;
    }
    std::atomic<int>* m_pn;
  } counter(name, &nTold);

  constexpr int k_nThreads = 4;
  constexpr int k_nSteps = 500;
  std::atomic<int> nBadReads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < k_nThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_nSteps; ++i) {
        // Thread 0 writes 0 to 499 while the others write 10000 and up, so the stored value keeps
        // jumping between low numbers and the limit.
        DistributedValue_c::SetDValue(name, Variant(int32_t(t * 10000 + i)));  // clamped to 1000 for t > 0
        Variant v = DistributedValue_c::GetDValue(name);
        if (v.GetType() != T_INT32 || v.GetInt32() < 0 || v.GetInt32() > 1000) ++nBadReads;
        if (i % 50 == 0) {
          DistributedValue_c transient(name);  // observers come and go meanwhile
          transient.ObserveAll();
          // Each thread adds and deletes a name of its own, so none removes an entry another one
          // is using.
          String other = String("dv.concurrent.") + String(std::to_string(t));
          DistributedValue_c::AddVariable(other, Variant(int32_t(i)), false);
          DistributedValue_c::DeleteVariable(other);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(nBadReads.load(), 0);
  // The exact number depends on how the threads interleave, because repeated values of 1000 are
  // silent.
  EXPECT_GT(nTold.load(), 0);
  DistributedValueEntry_t e;
  ASSERT_TRUE(DistributedValue_c::FindEntry(name, &e));
  // Every transient observer has removed itself, which leaves only the counter.
  EXPECT_EQ(e.m_cObserverList.size(), 1u);
}

TEST(DistributedValue, ObserversRunWithoutTheRegistryLock) {
  const String name("dv.unlocked");
  const String other("dv.unlocked.other");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c::AddVariable(name, Variant(int32_t(0)), true);
  DistributedValue_c::AddVariable(other, Variant(int32_t(0)), true);
  std::vector<Event_s> log;
  Recorder_c observer("o", name, &log);
  // The handler waits for a thread that uses the registry: under a held lock this would never end.
  observer.m_fnHook = [&] {
    // Both calls run on another thread because a lock held by the notifying thread, even a
    // recursive one, would stop them there. The join keeps the notice open until they finish.
    std::thread([&] { DistributedValue_c::SetDValue(other, DistributedValue_c::GetDValue(name)); }).join();
  };
  DistributedValue_c::SetDValue(name, Variant(int32_t(7)));
  EXPECT_EQ(DistributedValue_c::GetDValue(other), Variant(int32_t(7)));
  ASSERT_EQ(log.size(), 2u);
}

// Holds a notice open on one thread while a second thread deletes the observer, and checks that
// the deletion does not finish before the handler does.
TEST(DistributedValue, DestroyingAnObserverWaitsForANoticeOnAnotherThread) {
  const String name("dv.inflight");
  DistributedValue_c::DeleteVariable(name);  // tests may repeat in one process
  DistributedValue_c::AddVariable(name, Variant(int32_t(0)), true);
  std::vector<Event_s> log;
  auto* observer = new Recorder_c("o", name, &log);
  // inHandler tells the test that the notice is running, release lets it end, and handlerDone
  // proves that it ran to its last line.
  std::atomic<bool> inHandler{false}, release{false}, handlerDone{false};
  observer->m_fnHook = [&] {
    inHandler = true;
    while (!release) std::this_thread::yield();
    handlerDone = true;
  };
  std::thread setter([&] { DistributedValue_c::SetDValue(name, Variant(int32_t(1))); });
  while (!inHandler) std::this_thread::yield();
  std::atomic<bool> destroyed{false};
  // The deletion is expected to block, so it needs a thread of its own; on the test's thread,
  // release could never be set.
  std::thread destroyer([&] {
    delete observer;
    destroyed = true;
  });
  // The destructor forgets the name first, then waits for the notice to end.
  const auto forgotten = [&] {
    DistributedValueEntry_t entry;
    // The entry itself must remain; only its observer list becomes empty when the destructor has
    // forgotten the name.
    return DistributedValue_c::FindEntry(name, &entry) && entry.m_cObserverList.empty();
  };
  // The limit of 30 seconds turns a missing removal into a failed check instead of an endless
  // loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!forgotten() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(forgotten());
  EXPECT_FALSE(destroyed.load());  // still being told
  // Must come before both joins: the handler spins on this flag, the setter waits for the handler,
  // and the destroyer waits for the notice to end.
  release = true;
  destroyer.join();
  setter.join();
  EXPECT_TRUE(handlerDone.load());
  // The observer forgot the name while it was told: its signal was not emitted.
  EXPECT_EQ(log.size(), 1u);
}
