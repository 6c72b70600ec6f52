/*
 * Exercises a store of server records kept as JSON under their ip, through its public calls and
 * through the key-value handle beneath it. Parameterized cases run per backend: SetUp opens a
 * database in a scratch folder and builds the store on it, then a test writes through the store
 * and uses the raw handle to plant damaged values or read stored bytes back. Log expectations come
 * from re-reading the log file in that folder. Races are started by a shared flag and judged after
 * the threads are joined. A second fixture gives several stores one etcd prefix, so they share
 * records but no locks.
 */
#include "internal/entity/server_store.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/kv_backends.h"
#include "tests/scratch_dir.h"

namespace ostrel::entity {
namespace {

// One structured log record as read back from the file.
struct LogRecord {
  // Copies of the two keys that tests check most; both also stay in strings, and both are empty
  // when the log line has no such string value.
  std::string message;
  std::string detail;
  std::map<std::string, std::string> strings;  // every string-valued key
};

// Every case runs on a LevelDB directory and on a prefix of a real etcd
// member.
class ServerStoreTest : public ::testing::TestWithParam<testutil::Backend> {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before Reopen, so db_ and store_ stay null; gtest then leaves
    // out the test body.
    if (GetParam() == testutil::Backend::kEtcd && !testutil::kEtcdUnderTest) {
      GTEST_SKIP() << "etcd is not run under ThreadSanitizer";
    }
    Reopen();
  }

  // Opens (again) the store; the previous handle must be closed.
  void Reopen() {
    // The store was built on a reference to *db_, so it goes first. The handle must be gone before
    // the same path is opened again, because LevelDB locks its directory against a second open.
    store_.reset();
    db_.reset();
    Result<std::unique_ptr<storage::KvStore>> db =
        testutil::OpenKv(GetParam(), scratch_.Path("db"));
    // Stops here on a failed open, so a result without a handle is never dereferenced and no store
    // is built on a null db_.
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    store_ = std::make_unique<ServerStore>(*db_);
  }

  // Every record written to the structured log so far, but the store's own
  // note that SetUp made it.
  std::vector<LogRecord> Logs() const {
    // The file is read from its start on each call, so records pile up over a test: a count taken
    // late includes what earlier steps logged.
    std::vector<LogRecord> out;
    std::ifstream in(scratch_.dir() / "agent.log");
    simdjson::dom::parser parser;
    for (std::string line; std::getline(in, line);) {
      // obj points into memory owned by the parser and is valid only until the next parse, which
      // is why the values are copied into rec within the same round.
      simdjson::dom::object obj;
      if (parser.parse(line).get_object().get(obj) != simdjson::SUCCESS) {
        ADD_FAILURE() << "log line is not a JSON object: " << line;
        continue;
      }
      LogRecord rec;
      for (auto [key, value] : obj) {
        std::string_view text;
        // Numbers, booleans and nested values are passed over without a failure; a test that looks
        // one up in strings finds an empty text.
        if (value.get_string().get(text) == simdjson::SUCCESS) rec.strings[std::string(key)] = text;
      }
      // operator[] adds an empty entry when the key is absent, so a record without a message or
      // detail is still kept and can be compared.
      rec.message = rec.strings["message"];
      rec.detail = rec.strings["detail"];
      if (rec.message == "store created") continue;  // the fixture's fresh folder
      out.push_back(std::move(rec));
    }
    return out;
  }

  // Titles match whole, not by prefix, and file order is kept, so element 0 is the oldest record
  // with that title.
  std::vector<LogRecord> LogsTitled(std::string_view title) const {
    std::vector<LogRecord> out;
    for (LogRecord& r : Logs()) {
      if (r.message == title) out.push_back(std::move(r));
    }
    return out;
  }

  // Reads past the store, so it shows the exact bytes under the key. An error comes back as its
  // message in angle brackets, which lets one string comparison cover both outcomes: a missing key
  // reads "<leveldb: not found>".
  std::string RawValue(std::string_view ip) const {
    Result<std::string> v = db_->Get(ip);
    return v.ok() ? *v : "<" + v.status().message() + ">";
  }

  // Members are destroyed in reverse order: the store, then the handle it refers to, then the
  // folder holding the database. Reordering these lines would break that.
  testutil::ScratchDir scratch_{"server_store_test"};
  std::unique_ptr<storage::KvStore> db_;
  std::unique_ptr<ServerStore> store_;
};

// Equal arguments give equal records, since every other field is fixed. Tests rely on this to
// rebuild the expected record, or the update_at and sub_status that a conditional write must name,
// instead of keeping a copy.
ServerInfo Record(std::string ip, std::string sn) {
  ServerInfo r;
  r.ip = std::move(ip);
  r.sn = std::move(sn);
  r.status = status::kIsolating;
  r.sub_status = "check_before_isolate";
  r.ipmi = "10.1.0.1";
  r.task_type = task_type::kClean;
  // Times are seconds, nanoseconds and offset in seconds: 8 * 3600 is eight hours east. update_at
  // lies 60 seconds after create_at and has zero nanoseconds, so adding one nanosecond is the
  // smallest change a test can make.
  r.create_at = Time{1704421230, 123456789, 8 * 3600};
  r.update_at = Time{1704421290, 0, 8 * 3600};
  PortInfo port;
  port.switch_ip = "10.9.0.1";
  port.port_name = "Eth1/1";
  r.ports_info = std::vector<PortInfo>{port};
  // The < grows to a six-byte escape in the JSON form, so comparing stored bytes with EncodeJson
  // covers escaping as well.
  r.info = "a <b> & c";
  return r;
}

// A value that is valid JSON but not a record, and one that is not JSON.
constexpr std::string_view kWrongType = R"({"ip":"10.0.0.1","sn":5})";
// The text breaks off after a comma, so the object never closes, although the ip in front of the
// break is well formed.
constexpr std::string_view kNotJson = "{\"ip\":\"10.0.0.1\",";

// Compares raw bytes as well as the decoded record, so an encoding change that still round-trips
// through Get would fail here.
TEST_P(ServerStoreTest, PutWritesTheJsonFormUnderTheIp) {
  const ServerInfo rec = Record("10.0.0.1", "SN-A");
  ASSERT_TRUE(store_->Put(rec).ok());
  EXPECT_EQ(RawValue("10.0.0.1"), EncodeJson(rec));

  Result<ServerInfo> got = store_->Get("10.0.0.1", "SN-A");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, rec);

  // A second Put with the same sn replaces the whole record.
  ServerInfo next = Record("10.0.0.1", "SN-A");
  next.sub_status = "send_isolate_success";
  // Dropping an optional field shows that Put replaces and does not merge: a merge would bring the
  // old port list back in the comparison below.
  next.ports_info.reset();
  ASSERT_TRUE(store_->Put(next).ok());
  EXPECT_EQ(*store_->Get("10.0.0.1", "SN-A"), next);
  EXPECT_TRUE(Logs().empty());
}

// All four calls must refuse an empty half of the pair with the same text, whether one or both are
// missing.
TEST_P(ServerStoreTest, EmptyIpOrSnIsRefused) {
  const struct {
    const char* ip;
    const char* sn;
  } cases[] = {{"", "SN-A"}, {"10.0.0.1", ""}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ip=") + c.ip + " sn=" + c.sn);
    EXPECT_EQ(store_->Put(Record(c.ip, c.sn)).message(), "ip or sn should not be empty");
    EXPECT_EQ(store_->Get(c.ip, c.sn).status().message(), "ip or sn should not be empty");
    EXPECT_EQ(store_->GetIfExist(c.ip, c.sn).status().message(), "ip or sn should not be empty");
    // The expected time and sub_status match nothing stored, so an answer of false would mean the
    // comparison ran before the argument check; an error is required instead.
    Result<bool> cas = store_->PutIfUnchanged(Record(c.ip, c.sn), Time{}, "");
    EXPECT_EQ(cas.status().message(), "ip or sn should not be empty");
  }
  EXPECT_TRUE(store_->GetAll().empty());
  // GetAll leaves out what it cannot decode, so the empty key is also looked up directly. Both
  // backends must report a missing key in these same words.
  EXPECT_EQ(RawValue(""), "<leveldb: not found>");
}

// An ip belongs to the serial number stored under it until that record is deleted; Put is no way
// to hand it over.
TEST_P(ServerStoreTest, PutOverAnotherSnIsRefusedAndLogged) {
  const ServerInfo first = Record("10.0.0.1", "SN-A");
  ASSERT_TRUE(store_->Put(first).ok());
  const std::string before = RawValue("10.0.0.1");

  // The comparison is exact: a serial number differing only in case is another one.
  for (const char* other : {"SN-B", "sn-a"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(store_->Put(Record("10.0.0.1", other)).message(),
              "Put error. Same ip, different sn ");
    // The refusal must leave the stored bytes as they were, not merely return an error.
    EXPECT_EQ(RawValue("10.0.0.1"), before);
  }

  std::vector<LogRecord> logs = LogsTitled("Update data error");
  // One record per refused Put, in call order: SN-B is at index 0 and sn-a at index 1.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].detail, "has ip:[10.0.0.1], bu sn is not match");
  EXPECT_EQ(logs[0].strings["SN_DB"], "SN-A");
  EXPECT_EQ(logs[0].strings["SN_Param"], "SN-B");
  EXPECT_EQ(logs[1].strings["SN_Param"], "sn-a");
  EXPECT_EQ(logs[0].strings["level"], "ERROR");
}

// A value that does not decode yields no serial number to compare with, so Put may overwrite it
// and logs nothing. Each later round plants its bad value over the good record left by the round
// before.
TEST_P(ServerStoreTest, PutReplacesAValueThatDoesNotDecode) {
  for (std::string_view bad : {kNotJson, kWrongType, std::string_view("")}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(db_->Put("10.0.0.1", bad).ok());
    const ServerInfo rec = Record("10.0.0.1", "SN-B");
    ASSERT_TRUE(store_->Put(rec).ok());
    EXPECT_EQ(*store_->Get("10.0.0.1", "SN-B"), rec);
  }
  EXPECT_TRUE(Logs().empty());
}

TEST_P(ServerStoreTest, MissingRecord) {
  ASSERT_TRUE(store_->Put(Record("10.0.0.1", "SN-A")).ok());
  EXPECT_EQ(store_->Get("10.0.0.2", "SN-A").status().message(), "leveldb: not found");

  // GetIfExist has three outcomes: an error, success without a value for a missing key, and
  // success with the record. Get turns the second into a NotFound error.
  Result<std::optional<ServerInfo>> maybe = store_->GetIfExist("10.0.0.2", "SN-A");
  ASSERT_TRUE(maybe.ok()) << maybe.status().message();
  EXPECT_FALSE(maybe->has_value());

  maybe = store_->GetIfExist("10.0.0.1", "SN-A");
  ASSERT_TRUE(maybe.ok());
  ASSERT_TRUE(maybe->has_value());
  EXPECT_EQ((*maybe)->sn, "SN-A");

  EXPECT_EQ(store_->Del("10.0.0.2", "SN-A").message(), "leveldb: not found");
  // Del does not refuse an empty ip; it simply finds nothing.
  EXPECT_EQ(store_->Del("", "SN-A").message(), "leveldb: not found");
  EXPECT_TRUE(Logs().empty());
}

// A wrong serial number has its own message, yet it shares the NotFound kind with a missing key.
// Code that must tell the two apart cannot rely on IsNotFound alone.
TEST_P(ServerStoreTest, ReadsOfAnotherSnFailAndLog) {
  ASSERT_TRUE(store_->Put(Record("10.0.0.1", "SN-A")).ok());

  const Status mismatch = store_->Get("10.0.0.1", "SN-B").status();
  EXPECT_EQ(mismatch.message(), "not found, sn is not match");
  // Callers of Get may take it for a missing record (both are NotFound)...
  EXPECT_TRUE(mismatch.IsNotFound());
  EXPECT_TRUE(store_->Get("10.0.0.9", "SN-B").status().IsNotFound());
  // ...unlike a missing record, the mismatch stays an error for GetIfExist.
  EXPECT_EQ(store_->GetIfExist("10.0.0.1", "SN-B").status().message(),
            "not found, sn is not match");

  std::vector<LogRecord> logs = LogsTitled("Get data error");
  ASSERT_EQ(logs.size(), 2u);
  for (LogRecord& log : logs) {
    EXPECT_EQ(log.detail, "has ip:[10.0.0.1], but sn is not match");
    EXPECT_EQ(log.strings["SN_DB"], "SN-A");
    EXPECT_EQ(log.strings["SN_Param"], "SN-B");
  }
}

TEST_P(ServerStoreTest, ReadsOfAValueThatDoesNotDecodeReturnTheDecoderError) {
  for (std::string_view bad : {kNotJson, kWrongType}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(db_->Put("10.0.0.1", bad).ok());
    // The expected text is taken from the decoder itself, so its wording may change without
    // touching this test. The check below keeps an empty message from making the comparisons
    // meaningless.
    const std::string want = DecodeServerInfo(bad).status().message();
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(store_->Get("10.0.0.1", "SN-A").status().message(), want);
    EXPECT_EQ(store_->GetIfExist("10.0.0.1", "SN-A").status().message(), want);
    // Del has to compare serial numbers before it removes anything, so it refuses a value it
    // cannot decode. Put, by contrast, overwrites such a value.
    EXPECT_EQ(store_->Del("10.0.0.1", "SN-A").message(), want);
    EXPECT_EQ(RawValue("10.0.0.1"), bad);
  }
}

// A serial number is not a key, so GetBySn has to look across all ips and answer only when exactly
// one record matches.
TEST_P(ServerStoreTest, GetBySnCountsMatchesOverAllIps) {
  ASSERT_TRUE(store_->Put(Record("10.0.0.1", "SN-A")).ok());
  ASSERT_TRUE(store_->Put(Record("10.0.0.2", "SN-B")).ok());
  ASSERT_TRUE(store_->Put(Record("10.0.0.3", "SN-B")).ok());
  // Serial numbers that other records contain as a part, or that need
  // escaping in JSON, must still match exactly.
  ASSERT_TRUE(store_->Put(Record("10.0.0.4", "SN-A1")).ok());
  ASSERT_TRUE(store_->Put(Record("10.0.0.5", "S<N>&\"")).ok());
  ASSERT_TRUE(store_->Put(Record("10.0.0.6", "序列号")).ok());

  // SN-B is stored under two ips and must give the not-unique error, not the first hit. SN- begins
  // several stored numbers but equals none, and sn-a differs from SN-A in case, so both find
  // nothing.
  const struct {
    const char* sn;
    const char* want_ip;  // null: an error is expected
    const char* want_error;
  } cases[] = {
      {"SN-A", "10.0.0.1", nullptr},
      {"SN-A1", "10.0.0.4", nullptr},
      {"S<N>&\"", "10.0.0.5", nullptr},
      {"序列号", "10.0.0.6", nullptr},
      {"SN-B", nullptr, "[SN=SN-B]数据不唯一，请检查"},
      {"SN-C", nullptr, "not fount"},
      {"sn-a", nullptr, "not fount"},
      {"SN-", nullptr, "not fount"},
      {"", nullptr, "not fount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sn);
    Result<ServerInfo> got = store_->GetBySn(c.sn);
    if (c.want_ip != nullptr) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->ip, c.want_ip);
      EXPECT_EQ(*got, *store_->Get(c.want_ip, c.sn));
    } else {
      EXPECT_EQ(got.status().message(), c.want_error);
    }
  }
}

// Records the agent did not write itself (an operator's repair, an older
// version) may spell the serial number differently in JSON: escaped, under a
// key of other letter case, or not at all. GetBySn must answer by the decoded
// value, whatever shortcut it takes over the raw bytes.
TEST_P(ServerStoreTest, GetBySnMatchesTheDecodedSerialNumber) {
  const struct {
    const char* ip;
    const char* json;
  } stored[] = {
      {"10.0.0.1", R"({"ip":"10.0.0.1","sn":"\u0053N-E"})"},
      {"10.0.0.2", R"({"ip":"10.0.0.2","SN":"SN-K"})"},
      {"10.0.0.3", R"({"ip":"10.0.0.3","info":"no sn here"})"},
      {"10.0.0.4", R"({"ip":"10.0.0.4","sn":"\ud83d\ude00-P"})"},
      {"10.0.0.5", R"({"ip":"10.0.0.5","sn":"A\/B\"C\\D"})"},
      {"10.0.0.6", R"({"ip":"10.0.0.6","sn":"SN-N","info":"line 1\nline 2\t\"q\""})"},
      {"10.0.0.7", R"({"ip":"10.0.0.7","sn":"X1","asset_no":"SN\u002dF","info":"SN-G"})"},
      {"10.0.0.8", R"({"ip":"10.0.0.8","info":"\"sn\":\"SN-H\"","sn":"\u0058\u0032"})"},
      {"10.0.0.9", R"({"ip":"10.0.0.9","info":"a\\","sn":"\u0059\\\"Z","bond":"\\"})"},
  };
  for (const auto& s : stored) ASSERT_TRUE(db_->Put(s.ip, s.json).ok());

  // The sn column is the decoded value. The last lookup is the reverse trap: its backslash text
  // does occur in the bytes of the first record, but the serial number decoded from there is SN-E.
  const struct {
    const char* sn;
    const char* want_ip;  // null: "not fount"
  } cases[] = {
      {"SN-E", "10.0.0.1"},
      {"SN-K", "10.0.0.2"},
      // A record without sn decodes with an empty one, which the empty serial
      // number finds as it would any such record.
      {"", "10.0.0.3"},
      {"\xF0\x9F\x98\x80-P", "10.0.0.4"},
      {"A/B\"C\\D", "10.0.0.5"},
      {"SN-N", "10.0.0.6"},
      {"X1", "10.0.0.7"},
      {"X2", "10.0.0.8"},
      {"Y\\\"Z", "10.0.0.9"},
      // Text equal to the serial number elsewhere in a record is no match.
      {"SN-F", nullptr},
      {"SN-G", nullptr},
      {"SN-H", nullptr},
      {"\\u0053N-E", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sn);
    Result<ServerInfo> got = store_->GetBySn(c.sn);
    if (c.want_ip == nullptr) {
      EXPECT_EQ(got.status().message(), "not fount");
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->ip, c.want_ip);
      EXPECT_EQ(got->sn, c.sn);
    }
  }
  // No decode failure was logged, so all nine spellings above are records the decoder accepts and
  // no lookup passed by skipping one.
  EXPECT_TRUE(LogsTitled("get all server error").empty());
}

TEST_P(ServerStoreTest, GetBySnSkipsValuesThatDoNotDecode) {
  // The serial number here is readable and equal to the one sought; only is_fault has the wrong
  // type. Were this value counted, GetBySn would see two matches and report that the number is not
  // unique.
  ASSERT_TRUE(db_->Put("10.0.0.1", R"({"ip":"10.0.0.1","sn":"SN-A","is_fault":"x"})").ok());
  ASSERT_TRUE(store_->Put(Record("10.0.0.2", "SN-A")).ok());

  Result<ServerInfo> got = store_->GetBySn("SN-A");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->ip, "10.0.0.2");
  std::vector<LogRecord> logs = LogsTitled("get all server error");
  ASSERT_EQ(logs.size(), 1u);
  // The key is named Ip@Sn but holds just the ip, since that is the key of the damaged entry.
  EXPECT_EQ(logs[0].strings["Ip@Sn"], "10.0.0.1");
}

TEST_P(ServerStoreTest, GetAllListsDecodableRecordsInKeyOrder) {
  EXPECT_TRUE(store_->GetAll().empty());

  for (const char* ip : {"10.0.0.9", "192.168.0.1", "10.0.0.10", "10.0.0.1"}) {
    ASSERT_TRUE(store_->Put(Record(ip, std::string("SN-") + ip)).ok());
  }
  ASSERT_TRUE(db_->Put("10.0.0.2", kNotJson).ok());

  std::vector<std::string> ips;
  for (const ServerInfo& r : store_->GetAll()) {
    // The expected record is rebuilt from the ip just read, so a record listed with another one's
    // fields fails even if the order is right.
    EXPECT_EQ(r, Record(r.ip, "SN-" + r.ip));
    ips.push_back(r.ip);
  }
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.10", "10.0.0.9", "192.168.0.1"}));

  std::vector<LogRecord> logs = LogsTitled("get all server error");
  // The first GetAll ran on an empty store, so this single record comes from the second walk. One
  // damaged value costs one log line and does not end the listing.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].strings["Ip@Sn"], "10.0.0.2");
  EXPECT_EQ(logs[0].detail, DecodeServerInfo(kNotJson).status().message());
}

TEST_P(ServerStoreTest, CountFollowsEveryWriteThroughTheStore) {
  EXPECT_EQ(store_->Count(), 0u);
  ASSERT_TRUE(db_->Put("10.0.0.2", kNotJson).ok());  // before the store counts: skipped
  // A new store has counted nothing yet, so its first Count must read a database that already
  // holds the damaged value.
  store_ = std::make_unique<ServerStore>(*db_);
  EXPECT_EQ(store_->Count(), 0u);
  ASSERT_TRUE(store_->Put(Record("10.0.0.1", "A")).ok());
  EXPECT_EQ(store_->Count(), 1u);
  ASSERT_TRUE(store_->Put(Record("10.0.0.3", "B")).ok());
  // The second Put of the same record replaces it, so the count goes from 1 to 2 over both calls,
  // not to 3.
  ASSERT_TRUE(store_->Put(Record("10.0.0.3", "B")).ok());
  EXPECT_EQ(store_->Count(), 2u);
  ASSERT_TRUE(store_->Put(Record("10.0.0.2", "C")).ok());  // replaces the damaged value
  EXPECT_EQ(store_->Count(), 3u);
  ASSERT_TRUE(store_->Del("10.0.0.1", "A").ok());
  EXPECT_EQ(store_->Count(), 2u);
  EXPECT_EQ(store_->Count(), store_->GetAll().size());
}

// What the states in memory must equal: every stored value read now.
std::map<std::string, std::string> StatesByWalk(const storage::KvStore& db) {
  std::map<std::string, std::string> out;
  (void)db.Scan([&](std::string_view key, std::string_view value) {
    RecordState s;
    if (ReadRecordState(value, s)) {
      out[std::string(key)] = s.status + "/" + s.sub_status + "@" + FormatRFC3339(s.update_at);
    }
    return true;
  });
  return out;
}

// Gives what the store itself keeps, in the same text form as StatesByWalk, so the two maps
// compare with ==. Visiting starts after the given key, and the empty one comes before all others.
std::map<std::string, std::string> StatesKept(const ServerStore& store) {
  std::map<std::string, std::string> out;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not compile
  // in a function that returns a map.
  EXPECT_TRUE(store
                  .VisitStates("",
                               [&](const std::string& key, const RecordState& s) {
                                 out[key] = s.status + "/" + s.sub_status + "@" +
                                            FormatRFC3339(s.update_at);
                                 return true;
                               })
                  .ok());
  return out;
}

// Derives the expected tallies from the state texts, so CountStates is checked against the same
// walk as the states themselves.
StateIndex::Counts CountsOf(const std::map<std::string, std::string>& states) {
  StateIndex::Counts counts;
  for (const auto& [key, state] : states) {
    // For installing/batched@T the slash is at 10 and the at sign at 18, so the status is the
    // first 10 characters and the sub_status the 18 - 10 - 1 = 7 characters from 11. This holds as
    // long as no status used here contains either separator.
    const size_t slash = state.find('/');
    const size_t at = state.find('@');
    ++counts[state.substr(0, slash)][state.substr(slash + 1, at - slash - 1)];
  }
  return counts;
}

TEST_P(ServerStoreTest, TheStatesKeptFollowEveryWriteThroughTheStore) {
  ASSERT_TRUE(db_->Put("10.0.0.2", kNotJson).ok());
  ASSERT_TRUE(db_->Put("10.0.0.4", kWrongType).ok());  // its state reads, the record does not
  ASSERT_TRUE(store_->Put(Record("10.0.0.1", "A")).ok());
  // Compares the kept states and their counts with a fresh walk of the database. Called after each
  // kind of write, so the step name tells which one let them drift apart.
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    const std::map<std::string, std::string> want = StatesByWalk(*db_);
    EXPECT_EQ(StatesKept(*store_), want);
    const Result<StateIndex::Counts> counts = store_->CountStates();
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(*counts, CountsOf(want));
  };
  check("read at the first call");

  ServerInfo a = Record("10.0.0.1", "A");
  a.sub_status = "check_before_isolate_fail";
  a.update_at = Time{1704421300, 5, 0};
  ASSERT_TRUE(store_->Put(a).ok());
  ASSERT_TRUE(store_->Put(Record("10.0.0.2", "B")).ok());  // over a value that did not decode
  ASSERT_TRUE(store_->Put(Record("10.0.0.3", "C")).ok());
  check("puts");

  ServerInfo c = Record("10.0.0.3", "C");
  c.status = "installing";
  c.sub_status = "installing";
  // The last two arguments describe the record as stored, not the new one: c still has the fixed
  // update_at, while the stored sub_status is the one Record gave it.
  Result<bool> written = store_->PutIfUnchanged(c, c.update_at, "check_before_isolate");
  ASSERT_TRUE(written.ok() && *written);
  c.sub_status = "not written";
  // The stored update_at is not second 1, so this write is turned down: the call succeeds with
  // false, and the sub_status "not written" must not show up in the kept states.
  written = store_->PutIfUnchanged(c, Time{1, 0, 0}, "installing");
  ASSERT_TRUE(written.ok() && !*written);
  check("conditional puts");

  ServerInfo b = Record("10.0.0.2", "B");
  b.sub_status = "batched";
  ServerInfo d = Record("10.0.0.5", "D");
  std::vector<Result<bool>> batch = store_->PutAllIfUnchanged(
      {{b, b.update_at, "check_before_isolate"}, {d, d.update_at, "check_before_isolate"}});
  ASSERT_TRUE(batch[0].ok() && *batch[0]);
  ASSERT_TRUE(batch[1].ok() && !*batch[1]);  // not stored: nothing to be unchanged
  check("a batch");

  ASSERT_TRUE(store_->Del("10.0.0.1", "A").ok());
  // b carries the sub_status batched that the batch just stored, so it still equals the stored
  // record and the conditional delete goes through.
  written = store_->DelIfUnchanged(b);
  ASSERT_TRUE(written.ok() && *written);
  check("deletes");

  const std::map<std::string, std::string> kept = StatesKept(*store_);
  std::vector<std::string> after;
  ASSERT_TRUE(store_
                  ->VisitStates("10.0.0.3",
                                [&](const std::string& key, const RecordState&) {
                                  after.push_back(key);
                                  return true;
                                })
                  .ok());
  EXPECT_EQ(after, std::vector<std::string>{"10.0.0.4"});
}

// Writers of many records race the first reader, which reads the store
// while they write: whatever the order, what is kept is what is stored.
TEST_P(ServerStoreTest, TheStatesKeptAreTheStoredOnesWhateverRacesTheFirstRead) {
  constexpr int kThreads = 6;
  constexpr int kWrites = 150;
  for (int round = 0; round < 3; ++round) {
    // A fresh store has not read the states yet, so each round races that first read anew. The
    // records of earlier rounds stay in the database and give the reader something to walk.
    Reopen();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kWrites; ++i) {
          // Each writer has its own third octet, so no two writers touch the same key. With 150
          // writes over 20 ips, each key is written or deleted seven or eight times.
          const std::string ip = "10.1." + std::to_string(t) + "." + std::to_string(i % 20);
          ServerInfo rec = Record(ip, "SN-" + ip);
          rec.sub_status = "step-" + std::to_string(i);
          // About one step in seven deletes. Some of these find nothing, as with i = 3 in the
          // first round, so the results are ignored and only the final agreement counts.
          if (i % 7 == 3) {
            (void)store_->Del(ip, rec.sn, storage::Sync::kNo);
          } else {
            (void)store_->Put(rec, storage::Sync::kNo);
          }
        }
      });
    }
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) (void)store_->CountStates();
    });
    go.store(true);
    for (std::thread& t : threads) t.join();
    // Taken after the joins: with no writer left, the walk and the kept states describe the same
    // moment.
    const std::map<std::string, std::string> want = StatesByWalk(*db_);
    EXPECT_EQ(StatesKept(*store_), want);
    EXPECT_EQ(*store_->CountStates(), CountsOf(want));
  }
}

TEST_P(ServerStoreTest, DelChecksTheSerialNumber) {
  ASSERT_TRUE(store_->Put(Record("10.0.0.1", "SN-A")).ok());

  // The wording differs from the "leveldb: not found" of a missing key, so a caller can tell a
  // wrong serial number from an absent record.
  EXPECT_EQ(store_->Del("10.0.0.1", "SN-B").message(), "not found");
  EXPECT_TRUE(store_->Get("10.0.0.1", "SN-A").ok());
  std::vector<LogRecord> logs = LogsTitled("Delete data error");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].detail, "has ip:[10.0.0.1], but not sn is not match");
  EXPECT_EQ(logs[0].strings["SN_DB"], "SN-A");
  EXPECT_EQ(logs[0].strings["SN_Param"], "SN-B");

  EXPECT_TRUE(store_->Del("10.0.0.1", "SN-A").ok());
  EXPECT_EQ(store_->Get("10.0.0.1", "SN-A").status().message(), "leveldb: not found");
  // Deleting twice is an error the second time, so a caller that repeats a delete must expect this
  // message.
  EXPECT_EQ(store_->Del("10.0.0.1", "SN-A").message(), "leveldb: not found");
}

TEST_P(ServerStoreTest, ReopenKeepsRecords) {
  const ServerInfo rec = Record("10.0.0.1", "SN-A");
  ASSERT_TRUE(store_->Put(rec).ok());
  ASSERT_TRUE(db_->Close().ok());
  Reopen();
  EXPECT_EQ(*store_->Get("10.0.0.1", "SN-A"), rec);
  EXPECT_EQ(store_->GetAll().size(), 1u);
}

TEST_P(ServerStoreTest, EveryOperationFailsClosedAfterClose) {
  const ServerInfo rec = Record("10.0.0.1", "SN-A");
  ASSERT_TRUE(store_->Put(rec).ok());
  ASSERT_TRUE(db_->Close().ok());

  EXPECT_EQ(store_->Put(rec).message(), "leveldb: closed");
  EXPECT_EQ(store_->Get("10.0.0.1", "SN-A").status().message(), "leveldb: closed");
  // A closed store is not a missing record.
  EXPECT_EQ(store_->GetIfExist("10.0.0.1", "SN-A").status().message(), "leveldb: closed");
  EXPECT_EQ(store_->Del("10.0.0.1", "SN-A").message(), "leveldb: closed");
  EXPECT_EQ(store_->PutIfUnchanged(rec, rec.update_at, rec.sub_status).status().message(),
            "leveldb: closed");
  // These two calls hide the closed database: GetAll has no way to return an error and gives an
  // empty list, and GetBySn then finds no match. An empty answer from them is no proof that the
  // store is empty.
  EXPECT_TRUE(store_->GetAll().empty());
  EXPECT_EQ(store_->GetBySn("SN-A").status().message(), "not fount");

  // The failed write of Put is logged with the record's sn and ip.
  std::vector<LogRecord> logs = LogsTitled("Update data error");
  // Put and PutIfUnchanged both failed above, but only Put leaves a record under this title.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].detail, "leveldb: closed");
  EXPECT_EQ(logs[0].strings["sn"], "SN-A");
  EXPECT_EQ(logs[0].strings["ip"], "10.0.0.1");
}

// Operations racing Close either complete or fail with "leveldb: closed"; run
// under ASan this also shows that none touches the released database.
TEST_P(ServerStoreTest, OperationsRacingCloseSeeOpenOrClosed) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store_->Put(Record("10.0.0." + std::to_string(i), "SN-" + std::to_string(i))).ok());
  }
  std::atomic<bool> go{false};
  std::atomic<int> unexpected{0};
  auto check = [&](const Status& s) {
    if (!s.ok() && s.message() != "leveldb: closed" && s.message() != "leveldb: not found") {
      unexpected.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 100; ++i) {
        // The threads start at records 0, 5, 10 and 15 and move on one at a time. Thread 2 at i =
        // 0 takes record 10 and operation (0 + 2) % 5 = 2, the conditional write, while the others
        // run different operations.
        const int n = (i + t * 5) % 20;
        const ServerInfo rec = Record("10.0.0." + std::to_string(n), "SN-" + std::to_string(n));
        switch ((i + t) % 5) {
          case 0:
            check(store_->Put(rec));
            break;
          case 1:
            check(store_->Get(rec.ip, rec.sn).status());
            break;
          case 2:
            check(store_->PutIfUnchanged(rec, rec.update_at, rec.sub_status).status());
            break;
          case 3:
            for (const ServerInfo& r : store_->GetAll()) {
              // Every record was stored with a serial number, so an empty one would mean that
              // GetAll handed out a half-read record. A list cut short by Close is accepted.
              if (r.sn.empty()) unexpected.fetch_add(1);
            }
            break;
          default: {
            Result<ServerInfo> got = store_->GetBySn(rec.sn);
            if (!got.ok() && got.status().message() != "not fount") unexpected.fetch_add(1);
          }
        }
      }
    });
  }
  go.store(true);
  // Lets the threads get under way, so that Close falls among running operations and not before
  // the first of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(db_->Close().ok());
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
}

TEST_P(ServerStoreTest, PutIfUnchangedWritesOnlyOverWhatWasRead) {
  // What happens to the stored record between the caller's read and its
  // conditional write.
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing and get the store and the raw
    // handle as arguments.
    void (*meanwhile)(ServerStore& store, storage::KvStore& db);
    bool written;
  };
  const Case cases[] = {
      {"nothing", [](ServerStore&, storage::KvStore&) {}, true},
      {"rewritten unchanged",
       [](ServerStore& s, storage::KvStore&) {
         ASSERT_TRUE(s.Put(Record("10.0.0.1", "SN-A")).ok());
       },
       true},
      {"update_at at another offset, same instant",
       [](ServerStore& s, storage::KvStore&) {
         ServerInfo r = Record("10.0.0.1", "SN-A");
         // Same seconds and nanoseconds with offset 0 in place of eight hours: the stored bytes
         // differ, yet the write must go through, because times are compared as instants.
         r.update_at = Time{r.update_at.seconds, r.update_at.nanos, 0};
         ASSERT_TRUE(s.Put(r).ok());
       },
       true},
      {"update_at moved",
       [](ServerStore& s, storage::KvStore&) {
         ServerInfo r = Record("10.0.0.1", "SN-A");
         r.update_at.nanos += 1;
         ASSERT_TRUE(s.Put(r).ok());
       },
       false},
      {"sub_status changed",
       [](ServerStore& s, storage::KvStore&) {
         ServerInfo r = Record("10.0.0.1", "SN-A");
         r.sub_status = "send_isolate_success";
         ASSERT_TRUE(s.Put(r).ok());
       },
       false},
      {"deleted",
       [](ServerStore& s, storage::KvStore&) { ASSERT_TRUE(s.Del("10.0.0.1", "SN-A").ok()); },
       false},
      {"replaced by another server",
       [](ServerStore& s, storage::KvStore&) {
         // Put refuses a second serial number on an occupied ip, so the record is deleted first.
         // The newcomer has the same update_at and sub_status as the one read, which leaves the
         // serial number as the only thing that can stop the write.
         ASSERT_TRUE(s.Del("10.0.0.1", "SN-A").ok());
         ASSERT_TRUE(s.Put(Record("10.0.0.1", "SN-Z")).ok());
       },
       false},
      {"damaged",
       [](ServerStore&, storage::KvStore& db) { ASSERT_TRUE(db.Put("10.0.0.1", kNotJson).ok()); },
       false},
  };
  // Alone, and in a batch beside a record nobody touched.
  for (const bool batched : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (batched ? ", batched" : ""));
      // Goes through the raw handle because the case before may have left another serial number or
      // a damaged value, and the store's Del would refuse both.
      ASSERT_TRUE(db_->Delete("10.0.0.1").ok());
      ASSERT_TRUE(store_->Put(Record("10.0.0.1", "SN-A")).ok());
      ASSERT_TRUE(store_->Put(Record("10.0.0.2", "SN-B")).ok());
      const ServerInfo read = store_->Get("10.0.0.1", "SN-A").value();
      const ServerInfo other = store_->Get("10.0.0.2", "SN-B").value();

      c.meanwhile(*store_, *db_);
      // Taken after the interference, not before it: a refused write must preserve what the other
      // party left there.
      const std::string before = RawValue("10.0.0.1");

      ServerInfo next = read;
      next.sub_status = "check_before_isolate_fail";
      next.info = "timed out";
      Result<bool> written = false;
      if (batched) {
        ServerInfo other_next = other;
        other_next.info = "also timed out";
        std::vector<Result<bool>> results =
            store_->PutAllIfUnchanged({{next, read.update_at, read.sub_status},
                                       {other_next, other.update_at, other.sub_status}});
        ASSERT_EQ(results.size(), 2u);
        // The untouched neighbour must be written whatever happens to the first record; one
        // changed record does not fail the batch.
        EXPECT_TRUE(results[1].ok() && *results[1]);
        EXPECT_EQ(RawValue("10.0.0.2"), EncodeJson(other_next));
        written = results[0];
      } else {
        written = store_->PutIfUnchanged(next, read.update_at, read.sub_status);
      }
      // Losing to another write is a normal answer, success with false. Errors are kept for calls
      // that could not be carried out.
      ASSERT_TRUE(written.ok()) << written.status().message();
      EXPECT_EQ(*written, c.written);
      EXPECT_EQ(RawValue("10.0.0.1"), c.written ? EncodeJson(next) : before);
    }
  }
}

TEST_P(ServerStoreTest, ABatchWritesOnlyWhatItsCallerApprovesAndChecksEachPut) {
  ASSERT_TRUE(store_->Put(Record("10.0.0.1", "SN-A")).ok());
  ASSERT_TRUE(store_->Put(Record("10.0.0.2", "SN-B")).ok());
  ServerInfo a = Record("10.0.0.1", "SN-A");
  ServerInfo b = Record("10.0.0.2", "SN-B");
  const Time read_at = a.update_at;
  a.info = b.info = "changed";
  std::vector<size_t> offered;
  // The callback gets the positions, within the batch, of the puts that passed the check, and
  // answers with one flag for each of those positions. Here {false, true} belongs to positions 0
  // and 2, so the first is held back and the third is written.
  std::vector<Result<bool>> results = store_->PutAllIfUnchanged(
      {{a, read_at, a.sub_status},
       {Record("", "SN-X"), read_at, a.sub_status},
       {b, read_at, b.sub_status},
       {Record("10.0.0.3", "SN-C"), read_at, a.sub_status}},  // nothing stored there
      [&](const std::vector<size_t>& unchanged) {
        offered = unchanged;
        return std::vector<bool>{false, true};
      });
  ASSERT_EQ(results.size(), 4u);
  // Position 1 failed the argument check and position 3 has no stored record, so neither is
  // offered for approval.
  EXPECT_EQ(offered, (std::vector<size_t>{0, 2}));
  // A put its caller turned down gives the same result as one whose record had changed: success
  // with false.
  EXPECT_TRUE(results[0].ok() && !*results[0]);
  EXPECT_EQ(results[1].status().message(), "ip or sn should not be empty");
  EXPECT_TRUE(results[2].ok() && *results[2]);
  EXPECT_TRUE(results[3].ok() && !*results[3]);
  EXPECT_EQ(store_->Get("10.0.0.1", "SN-A")->info, Record("10.0.0.1", "SN-A").info);
  EXPECT_EQ(store_->Get("10.0.0.2", "SN-B")->info, "changed");
}

// Writers check and write as one step: of many racing writers only one can
// win where the check depends on what another writer just wrote.
TEST_P(ServerStoreTest, RacingWritersCheckAndWriteAsOneStep) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; ++round) {
    // The winner of the round before is unknown, so the key is cleared through the raw handle,
    // which asks for no serial number.
    ASSERT_TRUE(db_->Delete("10.0.0.1").ok());

    // Puts of different serial numbers on one empty ip: the first one wins,
    // every other sees it.
    std::atomic<int> put_ok{0}, put_refused{0};
    {
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          while (!go.load()) std::this_thread::yield();
          Status s = store_->Put(Record("10.0.0.1", "SN-" + std::to_string(t)));
          if (s.ok()) {
            put_ok.fetch_add(1);
          } else if (s.message() == "Put error. Same ip, different sn ") {
            put_refused.fetch_add(1);
          }
        });
      }
      go.store(true);
      for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(put_ok.load(), 1);
    EXPECT_EQ(put_refused.load(), kThreads - 1);

    // Conditional writes from the same read: exactly one lands.
    const ServerInfo read = store_->GetAll().at(0);
    std::atomic<int> cas_written{0};
    {
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          ServerInfo next = read;
          // Each writer sets another sub_status and leaves update_at alone, so the winner's new
          // sub_status is what makes the condition fail for the other seven.
          next.sub_status = "step-" + std::to_string(t);
          while (!go.load()) std::this_thread::yield();
          Result<bool> r = store_->PutIfUnchanged(next, read.update_at, read.sub_status);
          if (r.ok() && *r) cas_written.fetch_add(1);
        });
      }
      go.store(true);
      for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(cas_written.load(), 1);
  }
}

// A batch holds the records it carries from its check to its write: a
// writer of one of them waits and lands after it, while writers of other
// records go on meanwhile, their synced writes not queued behind the batch.
TEST_P(ServerStoreTest, ABatchHoldsItsRecordsAndOnlyThem) {
  const ServerInfo stored = Record("10.0.0.1", "SN-A");
  ASSERT_TRUE(store_->Put(stored).ok());
  ServerInfo timed_out = stored;
  timed_out.sub_status = "timeout";
  ServerInfo result = stored;
  result.sub_status = "send_install_success";

  // These flags fix the order of events: in_before says the batch has passed its check, release
  // lets it go on to its write, and result_landed says the competing Put has returned.
  std::atomic<bool> in_before{false};
  std::atomic<bool> release{false};
  std::atomic<bool> result_landed{false};
  std::thread batch([&] {
    // The callback runs between the check and the write, so spinning in it holds the batch at
    // exactly the point under test.
    std::vector<Result<bool>> written = store_->PutAllIfUnchanged(
        {{timed_out, stored.update_at, stored.sub_status}}, [&](const std::vector<size_t>& ok) {
          in_before.store(true);
          while (!release.load()) std::this_thread::yield();
          return std::vector<bool>(ok.size(), true);
        });
    EXPECT_TRUE(written.at(0).ok() && *written.at(0));
  });
  while (!in_before.load()) std::this_thread::yield();

  // Another record is written, synced, while the batch waits (bounded, so
  // that a store that queued it behind the batch fails here, not hangs).
  std::future<Status> other =
      std::async(std::launch::async, [&] { return store_->Put(Record("10.0.0.2", "SN-B")); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A result for the carried record waits for the batch's write.
  std::thread writer([&] {
    EXPECT_TRUE(store_->Put(result).ok());
    result_landed.store(true);
  });
  // Gives the writer 50 ms in which a store that did not hold the record would let its Put finish,
  // which the next line would then notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(result_landed.load());
  release.store(true);
  batch.join();
  writer.join();
  EXPECT_TRUE(other.get().ok());
  // The unconditional Put lands last and its value stays. Had it slipped in between check and
  // write, the batch would have overwritten it with timeout.
  EXPECT_EQ(store_->Get("10.0.0.1", "SN-A")->sub_status, "send_install_success");
}

// A record whose JSON form is over 1 MiB is never written, by either writer;
// one of exactly 1 MiB is.
TEST_P(ServerStoreTest, RecordsOver1MiBAreRefused) {
  ServerInfo rec = Record("10.0.0.1", "SN-A");
  // Each x adds exactly one byte, so padding by the difference brings the JSON form to 1 << 20 =
  // 1048576 bytes, the largest size accepted.
  rec.info.append((1 << 20) - EncodeJson(rec).size(), 'x');
  ASSERT_EQ(EncodeJson(rec).size(), 1u << 20);
  ASSERT_TRUE(store_->Put(rec).ok());
  const std::string stored = RawValue("10.0.0.1");

  ServerInfo big = rec;
  big.info += '<';  // six bytes in JSON
  // The record was exactly at the limit, and the escaped < adds six bytes: 1048576 + 6 = 1048582.
  const std::string error = "record too large: 1048582 bytes, limit 1048576";
  EXPECT_EQ(store_->Put(big).message(), error);
  Result<bool> cas = store_->PutIfUnchanged(big, rec.update_at, rec.sub_status);
  EXPECT_EQ(cas.status().message(), error);
  big.ports_info = std::vector<PortInfo>(20000);  // a long list of empty ports
  EXPECT_TRUE(store_->Put(big).Contains("record too large: "));
  EXPECT_EQ(RawValue("10.0.0.1"), stored);

  const std::vector<LogRecord> logs = LogsTitled("Update data error");
  // All three refusals are logged under the same title, that of the conditional write included.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].detail, error);
}

// The agents of a site share one etcd prefix, each with its own store and
// its own record locks: only the key's revision makes each agent's check and
// its write one step.
class SharedStoreTest : public ::testing::Test {
 protected:
  // The store refers to the object behind kv, whose address stays the same when an Agent is moved
  // into a vector. Since store is declared last, it is destroyed before the handle it uses.
  struct Agent {
    std::unique_ptr<storage::EtcdKv> kv;
    std::unique_ptr<ServerStore> store;
  };

  void SetUp() override {
    if (!testutil::kEtcdUnderTest) GTEST_SKIP() << "etcd is not run under ThreadSanitizer";
    etcd_ = testutil::SharedEtcd();
    ASSERT_NE(etcd_, nullptr) << "etcd did not come up (is etcd-server installed?)";
  }

  // Agents made within one test get the same prefix and so see the same records, while the test
  // name in it keeps the tests apart on the shared etcd member.
  Agent NewAgent(storage::EtcdKvOptions options = {}) {
    Agent a;
    a.kv = std::make_unique<storage::EtcdKv>(etcd_, "/" + name_ + "/records/", options);
    a.store = std::make_unique<ServerStore>(*a.kv);
    return a;
  }

  std::string name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::shared_ptr<storage::EtcdClient> etcd_;
  testutil::ScratchDir scratch_{"shared_store_test"};
};

TEST_F(SharedStoreTest, WritersOfManyAgentsCheckAndWriteAsOneStep) {
  constexpr int kAgents = 6;
  std::vector<Agent> agents;
  for (int i = 0; i < kAgents; ++i) agents.push_back(NewAgent());
  // Runs body once per agent, each on its own thread and released together, and returns after all
  // are done, so the counters can be read without further waiting.
  auto race = [&](const std::function<void(int agent)>& body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kAgents; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        body(t);
      });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
  };
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(agents[0].kv->Delete("10.0.0.1").ok());
    std::atomic<int> put_ok{0}, put_refused{0};
    race([&](int t) {
      Status s = agents[t].store->Put(Record("10.0.0.1", "SN-" + std::to_string(t)));
      if (s.ok()) {
        put_ok.fetch_add(1);
      } else if (s.message() == "Put error. Same ip, different sn ") {
        put_refused.fetch_add(1);
      }
    });
    EXPECT_EQ(put_ok.load(), 1);
    EXPECT_EQ(put_refused.load(), kAgents - 1);

    const ServerInfo read = agents[0].store->GetAll().at(0);
    std::atomic<int> cas_written{0}, deleted{0};
    race([&](int t) {
      ServerInfo next = read;
      next.sub_status = "step-" + std::to_string(t);
      // Agents 0, 2 and 4 rewrite the record and agents 1, 3 and 5 delete it, all from the same
      // read. A rewrite changes the sub_status and a delete leaves nothing to match, so whichever
      // comes first defeats the rest.
      Result<bool> r = t % 2 == 0
                           ? agents[t].store->PutIfUnchanged(next, read.update_at, read.sub_status)
                           : agents[t].store->DelIfUnchanged(read);
      if (r.ok() && *r) (t % 2 == 0 ? cas_written : deleted).fetch_add(1);
    });
    EXPECT_EQ(cas_written.load() + deleted.load(), 1) << "round " << round;
  }
}

TEST_F(SharedStoreTest, ABatchStopsOnlyAtTheRecordAnotherAgentWrote) {
  // Two records per transaction: the record written by the other agent
  // shares its part with one the batch must still write.
  Agent sweeper = NewAgent({.max_txn_ops = 2});
  Agent other = NewAgent();
  std::vector<ConditionalPut> puts;
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    const ServerInfo rec = Record(ip, std::string("SN-") + ip);
    ASSERT_TRUE(sweeper.store->Put(rec).ok());
    ServerInfo timed_out = rec;
    timed_out.sub_status = "timeout";
    // The condition is the record as just stored; only the new value carries timeout.
    puts.push_back({timed_out, rec.update_at, rec.sub_status});
  }
  ServerInfo result = Record("10.0.0.2", "SN-10.0.0.2");
  result.sub_status = "send_install_success";

  std::vector<Result<bool>> written =
      sweeper.store->PutAllIfUnchanged(puts, [&](const std::vector<size_t>& unchanged) {
        // Another agent's result lands between the sweep's check and its write.
        EXPECT_TRUE(other.store->Put(result).ok());
        return std::vector<bool>(unchanged.size(), true);
      });
  ASSERT_EQ(written.size(), 3u);
  // Only the second record was changed in between. The first was in the same transaction and the
  // third in a later one, and both must still be written.
  EXPECT_TRUE(written[0].ok() && *written[0]);
  EXPECT_TRUE(written[1].ok() && !*written[1]);
  EXPECT_TRUE(written[2].ok() && *written[2]);
  EXPECT_EQ(other.store->Get("10.0.0.1", "SN-10.0.0.1")->sub_status, "timeout");
  EXPECT_EQ(other.store->Get("10.0.0.2", "SN-10.0.0.2")->sub_status, "send_install_success");
  EXPECT_EQ(other.store->Get("10.0.0.3", "SN-10.0.0.3")->sub_status, "timeout");
}

// Each TEST_P above runs once for every entry of kBackends, and BackendName supplies the suffix
// that tells the runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(Backends, ServerStoreTest, testutil::kBackends, testutil::BackendName);

}  // namespace
}  // namespace ostrel::entity
