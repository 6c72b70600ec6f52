#include "base/utils/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/core/text.h"

// tcmalloc is linked into the agent executable only (not into tests, not
// under sanitizers), so this library must not depend on it. Weak references
// are null unless tcmalloc is in the process, whether linked statically,
// dynamically or preloaded. The asm label names MallocExtension::instance().
MallocExtension* TcmallocInstance() __asm__("_ZN15MallocExtension8instanceEv")
    __attribute__((weak));
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));

namespace ostrel::pprof {
namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kNotFound = "404 page not found";
constexpr int kNotAvailable = 501;
constexpr int kDefaultProfileSeconds = 30;
constexpr std::chrono::milliseconds kCancelPoll{100};

Answer Text(int status, std::string text) {
  return Answer{
      status, std::string(kPlain), std::move(text), {{"X-Content-Type-Options", "nosniff"}}};
}

Answer Attachment(std::string_view filename, std::string body) {
  return Answer{
      200,
      "application/octet-stream",
      std::move(body),
      {{"X-Content-Type-Options", "nosniff"},
       {"Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\""}}};
}

Answer NotFound() { return Text(404, std::string(kNotFound)); }

// ---- index -----------------------------------------------------------------

struct Entry {
  std::string_view name;
  std::string_view href;
  std::string_view what;
};

constexpr Entry kIndex[] = {
    {"heap", "heap", "A sample of live memory allocations (needs tcmalloc as the allocator)."},
    {"goroutine", "goroutine", "Stacks of all current tasks (not available in this program)."},
    {"block", "block", "Stacks that led to waits on synchronisation (not available)."},
    {"threadcreate", "threadcreate", "Stacks that created new OS threads (not available)."},
    {"cmdline", "cmdline", "The command line of this process, arguments separated by NUL."},
    {"profile", "profile?seconds=30",
     "CPU profile; the query parameter seconds sets its duration (30 by default)."},
    {"symbol", "symbol", "Function names of program addresses (the pprof symbol protocol)."},
    {"trace", "trace", "An execution trace (not available in this program)."},
    {"mutex", "mutex", "Stacks of holders of contended locks (not available)."},
};
static_assert(std::size(kIndex) == std::size(kNames));

Answer Index() {
  std::string html =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n<style>\n"
      ".profile-name{display:inline-block; width:6rem;}\n</style>\n</head>\n<body>\n"
      "/debug/pprof/<br>\n<br>\nTypes of profiles available:\n<table>\n"
      "<thead><td>Profile</td><td>Description</td></thead>\n";
  for (const Entry& e : kIndex) {
    html += "<tr><td><a class=profile-name href=\"";
    html += e.href;
    html += "\">";
    html += e.name;
    html += "</a></td><td>";
    html += e.what;
    html += "</td></tr>\n";
  }
  html +=
      "</table>\n<p>Download a profile and open it with the pprof tool, for example\n"
      "<code>pprof -http=: http://host:port/debug/pprof/profile?seconds=10</code>.</p>\n"
      "</body>\n</html>\n";
  return Answer{
      200, "text/html; charset=utf-8", std::move(html), {{"X-Content-Type-Options", "nosniff"}}};
}

// ---- cmdline ---------------------------------------------------------------

Answer Cmdline() {
  Result<std::string> raw = ReadWholeFile("/proc/self/cmdline");
  if (!raw.ok()) return Text(500, "cannot " + raw.status().message() + "\n");
  // The kernel ends every argument with a NUL; between arguments is enough.
  if (!raw->empty() && raw->back() == '\0') raw->pop_back();
  return Text(200, std::move(*raw));
}

// ---- profile ---------------------------------------------------------------

std::mutex g_cpu_mu;  // held for the whole of one CPU profile

std::string_view FirstValue(const std::multimap<std::string, std::string>* query,
                            std::string_view key) {
  if (query == nullptr) return {};
  auto it = query->find(std::string(key));
  return it == query->end() ? std::string_view() : std::string_view(it->second);
}

std::optional<int> ParseSeconds(std::string_view text) {
  if (text.empty()) return kDefaultProfileSeconds;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > kMaxProfileSeconds) return std::nullopt;
  return value;
}

// Sleeps for `total` in slices, so that a server stop is never held up by
// more than one slice.
void WaitUnlessCancelled(std::chrono::seconds total, const std::function<bool()>& cancelled) {
  const auto end = std::chrono::steady_clock::now() + total;
  for (;;) {
    if (cancelled && cancelled()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, kCancelPoll));
  }
}

// A file name of our own for the profiler to write, removed on scope exit.
class TempFile {
 public:
  TempFile() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string tmpl = (dir / "ostrel-cpu-profile.XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) {
      error_ = "cannot create a temporary file in " + dir.string() + ": " + StrerrorText(errno);
      return;
    }
    ::close(fd);
    path_ = std::move(tmpl);
  }
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

Answer CouldNotProfile(std::string_view why) {
  return Text(500, "Could not enable CPU profiling: " + std::string(why) + "\n");
}

Answer CpuProfile(const Request& r, const std::function<bool()>& cancelled) {
  const std::string_view seconds_text = FirstValue(r.query, "seconds");
  const std::optional<int> seconds = ParseSeconds(seconds_text);
  if (!seconds) {
    return Text(400, "Bad Request: invalid seconds \"" + std::string(seconds_text) +
                         "\": want a whole number of seconds from 1 to " +
                         std::to_string(kMaxProfileSeconds) + "\n");
  }

  std::unique_lock lock(g_cpu_mu, std::try_to_lock);
  if (!lock.owns_lock()) return CouldNotProfile("cpu profiling already in use");

  TempFile file;
  if (!file.error().empty()) return CouldNotProfile(file.error());
  // False when the profiler was started otherwise (CPUPROFILE at start).
  if (!ProfilerStart(file.path().c_str())) return CouldNotProfile("cpu profiling already in use");
  WaitUnlessCancelled(std::chrono::seconds(*seconds), cancelled);
  ProfilerStop();

  Result<std::string> profile = ReadWholeFile(file.path());
  if (!profile.ok() || profile->empty()) {
    return Text(500, "cannot read the CPU profile written to " + file.path() + "\n");
  }
  return Attachment("profile", std::move(*profile));
}

// ---- heap ------------------------------------------------------------------

bool TcmallocIsAllocator() {
  if (TcmallocInstance == nullptr || MallocExtension_GetNumericProperty == nullptr) return false;
  // Only tcmalloc knows this property; the default extension says no.
  size_t bytes = 0;
  return MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &bytes) != 0;
}

// The vptr check would need tcmalloc's type information, which a program
// without tcmalloc lacks at link time.
__attribute__((no_sanitize("vptr"))) Answer Heap() {
  if (!TcmallocIsAllocator()) {
    return Text(kNotAvailable,
                "heap profile is not available: tcmalloc is not the allocator of this program\n");
  }
  std::string sample;
  TcmallocInstance()->GetHeapSample(&sample);
  // "heap profile: ... @ heap_v2/<period>": period 0 means sampling is off,
  // and tcmalloc's %warn lines above the header explain how to turn it on.
  if (sample.find("@ heap_v2/0\n") != std::string::npos) return Text(200, std::move(sample));
  return Attachment("heap", std::move(sample));
}

// ---- symbol ----------------------------------------------------------------

// The function symbols of one ELF file, as offsets from its load base.
class ObjectSymbols {
 public:
  struct Symbol {
    uintptr_t start;
    uintptr_t size;
    std::string name;  // mangled
  };

  // Reads .symtab (or, from a stripped file, .dynsym). Empty when the file
  // cannot be read or is no ELF file of this machine's class.
  static ObjectSymbols Load(const std::string& path) {
    ObjectSymbols out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
      ::close(fd);
      return out;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return out;
    out.Parse(static_cast<const unsigned char*>(map), size);
    ::munmap(map, size);
    std::sort(out.symbols_.begin(), out.symbols_.end(),
              [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
    return out;
  }

  // The symbol covering `offset`, if any.
  const Symbol* Find(uintptr_t offset) const {
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), offset,
                               [](uintptr_t v, const Symbol& s) { return v < s.start; });
    if (it == symbols_.begin()) return nullptr;
    --it;
    // Hand-written assembly often has no size; the next symbol bounds it.
    if (it->size != 0 && offset >= it->start + it->size) return nullptr;
    return &*it;
  }

 private:
  void Parse(const unsigned char* data, size_t size) {
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(data);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0) return;
#if __SIZEOF_POINTER__ == 8
    if (eh->e_ident[EI_CLASS] != ELFCLASS64) return;
#else
    if (eh->e_ident[EI_CLASS] != ELFCLASS32) return;
#endif
    if (eh->e_shentsize != sizeof(ElfW(Shdr)) || eh->e_shoff == 0 ||
        eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(ElfW(Shdr)) > size) {
      return;
    }
    const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(data + eh->e_shoff);
    const ElfW(Shdr)* table = nullptr;
    for (int i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type == SHT_SYMTAB) table = &sh[i];
      if (sh[i].sh_type == SHT_DYNSYM && table == nullptr) table = &sh[i];
    }
    if (table == nullptr || table->sh_link >= eh->e_shnum) return;
    const ElfW(Shdr)& strings = sh[table->sh_link];
    if (table->sh_offset + table->sh_size > size || strings.sh_offset + strings.sh_size > size ||
        table->sh_entsize != sizeof(ElfW(Sym))) {
      return;
    }
    const auto* syms = reinterpret_cast<const ElfW(Sym)*>(data + table->sh_offset);
    const size_t count = table->sh_size / sizeof(ElfW(Sym));
    const char* names = reinterpret_cast<const char*>(data + strings.sh_offset);
    for (size_t i = 0; i < count; ++i) {
      const ElfW(Sym)& s = syms[i];
      const int type = ELF64_ST_TYPE(s.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF ||
          s.st_value == 0 || s.st_name >= strings.sh_size) {
        continue;
      }
      const char* name = names + s.st_name;
      const size_t len = strnlen(name, strings.sh_size - s.st_name);
      symbols_.push_back(Symbol{static_cast<uintptr_t>(s.st_value),
                                static_cast<uintptr_t>(s.st_size), std::string(name, len)});
    }
  }

  std::vector<Symbol> symbols_;
};

std::string Demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

// Loaded objects' symbol tables, read on first use and kept: the objects of
// a running program do not change their symbols.
class Symbolizer {
 public:
  std::optional<std::string> Name(uintptr_t address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
      return std::nullopt;
    }
    // The main program has an empty name in the link map.
    const std::string file = map->l_name[0] == '\0' ? "/proc/self/exe" : map->l_name;
    {
      std::lock_guard lock(mu_);
      auto it = objects_.find(file);
      if (it == objects_.end()) it = objects_.emplace(file, ObjectSymbols::Load(file)).first;
      if (const ObjectSymbols::Symbol* s = it->second.Find(address - map->l_addr)) {
        return Demangle(s->name);
      }
    }
    // Objects without a file (the vDSO) still export their dynamic symbols.
    if (info.dli_sname != nullptr) return Demangle(info.dli_sname);
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::map<std::string, ObjectSymbols> objects_;  // guarded by mu_
};

Symbolizer& ProcessSymbols() {
  static Symbolizer* symbolizer = new Symbolizer;  // never destroyed: may serve during exit
  return *symbolizer;
}

std::optional<uintptr_t> ParseAddress(std::string_view word) {
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  uintptr_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (ec != std::errc() || end != word.data() + word.size() || value == 0) return std::nullopt;
  return value;
}

// Addresses are joined by '+'; a query decoder may have turned those into
// blanks, and a hand-written body may end with a line break.
void AppendSymbols(std::string_view list, std::string& out) {
  constexpr std::string_view kSeparators = "+ \t\r\n";
  while (!list.empty()) {
    const size_t cut = list.find_first_of(kSeparators);
    const std::string_view word = list.substr(0, cut);
    list = cut == std::string_view::npos ? std::string_view() : list.substr(cut + 1);
    const std::optional<uintptr_t> address = ParseAddress(word);
    if (!address) continue;
    const std::optional<std::string> name = ProcessSymbols().Name(*address);
    if (!name) continue;
    char hex[2 + 2 * sizeof(uintptr_t) + 1];
    std::snprintf(hex, sizeof hex, "0x%jx", static_cast<uintmax_t>(*address));
    out += hex;
    out += ' ';
    out += *name;
    out += '\n';
  }
}

Answer Symbol(const Request& r) {
  // pprof only asks whether the count is 0 (no symbols) or not.
  std::string out = "num_symbols: 1\n";
  if (r.method == "POST") {
    AppendSymbols(r.body, out);
  } else if (r.query != nullptr) {
    // The address list is the whole query string, so it arrives as keys.
    for (const auto& [key, value] : *r.query) AppendSymbols(key, out);
  }
  return Text(200, std::move(out));
}

// ---- dispatch --------------------------------------------------------------

bool Unavailable(std::string_view name) {
  return name == "goroutine" || name == "threadcreate" || name == "block" || name == "mutex" ||
         name == "trace";
}

}  // namespace

Answer Serve(const Request& r, const std::function<bool()>& cancelled) {
  if (r.name == "symbol" && (r.method == "GET" || r.method == "POST")) return Symbol(r);
  if (r.method != "GET") return NotFound();
  if (r.name.empty()) return Index();
  if (r.name == "profile") return CpuProfile(r, cancelled);
  if (r.name == "heap") return Heap();
  if (r.name == "cmdline") return Cmdline();
  if (Unavailable(r.name)) {
    return Text(kNotAvailable, std::string(r.name) + " profile is not available in this program\n");
  }
  return NotFound();
}

}  // namespace ostrel::pprof
