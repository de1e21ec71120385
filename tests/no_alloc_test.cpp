// None of the five operations allocates: malloc and operator new are counted
// in this binary around every call of open, status, volumes, poll and close,
// through the POSIX file layer on a real device image.
//
// The counters: operator new is replaced here; malloc and its relatives are
// interposed (forwarded to glibc's own entry points), or, under the address
// sanitizer, which owns malloc itself, counted through its allocation hook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "FskSignal.h"
#include "Pages.h"
#include "Signal.h"
#include "pavrino/PavrinoDevice.h"

namespace {

volatile bool counting = false;
volatile long allocations = 0;

void Count() {
  if (counting) allocations = allocations + 1;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                        void (*)(const volatile void*));

namespace {
void OnMalloc(const volatile void*, std::size_t) { Count(); }
void OnFree(const volatile void*) {}
const int kHooksInstalled = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace

#else

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
  Count();
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  Count();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  Count();
  *out = __libc_memalign(alignment, n);
  return *out == nullptr ? ENOMEM : 0;
}
void free(void* p) { __libc_free(p); }
}  // extern "C"

// Not inlined, so that a tool replacing the allocator (valgrind) replaces these too.
__attribute__((noinline)) void* operator new(std::size_t n) {
  Count();
  if (void* p = __libc_malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t n) { return operator new(n); }
__attribute__((noinline)) void operator delete(void* p) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }

#endif

namespace {

namespace ts = pavrino::testsupport;

// Allocations made by `call`.
template <class F>
long AllocationsIn(F call) {
  allocations = 0;
  counting = true;
  call();
  counting = false;
  return allocations;
}

// A device image laid out like the device: DataPage at 10240, StatusPage at
// 64512, volume sectors up to volume 255 on channel 7.
class DeviceImage {
 public:
  DeviceImage() {
    char name[] = "/tmp/pavrino-no-alloc-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary).write(std::string(40960 + 2048 * 512, '\0').data(), 40960 + 2048 * 512);
  }
  ~DeviceImage() { std::remove(path_.c_str()); }
  void WritePage(const ts::Page& page) {
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(10240);
    f.write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(NoAlloc, TheCountersSeeAllocations) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::string(preload).find("vgpreload") != std::string::npos)
    GTEST_SKIP() << "under valgrind, whose allocator replaces the counting one";
  // Through a call the compiler cannot drop: both counters are live.
  void* (*volatile allocate)(std::size_t) = std::malloc;
  EXPECT_GE(AllocationsIn([&] { std::free(allocate(16)); }), 1);
  EXPECT_GE(AllocationsIn([] { delete new std::vector<int>(8); }), 2);
}

TEST(NoAlloc, NoneOfTheFiveOperationsAllocates) {
  DeviceImage image;
  // Pages with events in them: DTMF on eight channels, then a caller ID.
  std::vector<ts::Samples> eight;
  for (int c = 0; c < 8; ++c) eight.push_back(ts::Quantize(ts::DtmfDigits(std::string(1, "13579BD#"[c]), 0.06, 0.03, 40)));
  ts::Signal callerId = ts::FskBurst(ts::SingleDataMessage("03151230", "5550100"));
  ts::Append(callerId, ts::Noise(3.0, 30, 5u));
  ts::Append(callerId, ts::Silence(200));
  ts::Append(callerId, ts::Noise(3.0, 200, 6u));
  std::vector<ts::Page> pages = ts::InterleavePages(eight);
  for (const ts::Page& p : ts::SingleChannelPages(ts::Quantize(callerId), 3)) pages.push_back(p);

  std::printf("warming up standard output before counting\n");  // its buffer is allocated on first use
  std::fflush(stdout);

  const std::string missing = image.path() + ".missing";
  std::int32_t device = -1;
  std::vector<std::int32_t> extra;
  extra.reserve(8);  // so that recording a result allocates nothing
  std::uint8_t status[PAVRINO_STATUS_PAGE_BYTES];
  const std::uint8_t volumes[8] = {0, 1, 2, 3, 128, 200, 254, 255};
  std::vector<std::uint8_t> page(PAVRINO_DATA_PAGE_BYTES);
  std::vector<char> report(PAVRINO_REPORT_BYTES);
  std::string reports;

  EXPECT_EQ(AllocationsIn([&] { device = PavrinoInit(image.path().c_str()); }), 0) << "open";
  ASSERT_GE(device, 0);
  EXPECT_EQ(AllocationsIn([&] { PavrinoInit(missing.c_str()); }), 0) << "failed open";
  EXPECT_EQ(AllocationsIn([&] { PavrinoReadStatus(device, status); }), 0) << "status";
  EXPECT_EQ(AllocationsIn([&] { PavrinoSetVolumes(device, volumes); }), 0) << "volumes";
  for (const ts::Page& p : pages) {
    image.WritePage(p);
    EXPECT_EQ(AllocationsIn([&] { PavrinoReadData(device, page.data(), report.data()); }), 0) << "poll";
    reports += report.data();
  }
  EXPECT_NE(reports.find(".31|T03151230|R5550100"), std::string::npos) << reports;  // the polls found events
  EXPECT_NE(reports.find(".02"), std::string::npos) << reports;

  // Seven more opens fill the table; the ninth closes its handle again.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(AllocationsIn([&] { extra.push_back(PavrinoInit(image.path().c_str())); }), 0) << "open " << i;
  EXPECT_EQ(extra.back(), -1);
  extra.pop_back();
  for (std::int32_t d : extra) EXPECT_EQ(AllocationsIn([&] { PavrinoClose(d); }), 0) << "close";
  EXPECT_EQ(AllocationsIn([&] { PavrinoClose(device); }), 0) << "close";
}

}  // namespace
