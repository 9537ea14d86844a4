// Decoding grows linearly with the number of objects a keyed archive or a message frame
// holds. Each benchmark decodes a small and a ten times larger input in the same pass,
// so both see the same load on the machine, and each is timed in this thread's processor
// time; the counter "ratio" is the large input's time over the small one's: about 10 when decoding is linear, 100 when it is quadratic
// (12 at most is the goal). The sizes are KAVRELL_BENCH_REFERENCES (default 20000) and
// ten times that.
// - BM_RatioRepeatedReference: an archive whose root array names one text by reference
//   that many times (an action document's worst case).
// - BM_RatioReferenceChain: a chain of that many arrays, each naming the next; refused
//   at the nesting limit, and only the time to refuse it counts.
// - BM_RatioFrameNumbers: a message frame whose one argument is an array of that many
//   different numbers, read as the hoist, the switchboard and the scheduler read them.
// The allocator keeps freed memory for reuse (see main): otherwise only the large input's
// values would be placed in pages mapped afresh on every pass, and the ratio would weigh
// the kernel's first touch of those pages against none for the small one.
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "bench/BenchSupport.h"
#include "ipc/MessageFormat.h"
#include "platform/KeyedArchiver.h"

namespace {

using namespace kavrell;

uint64_t references() { return bench::environmentSize("KAVRELL_BENCH_REFERENCES", 20000); }

PlistData binaryOf(plist_t root) {
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  PlistData data(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
  std::free(bytes);
  plist_free(root);
  return data;
}

plist_t arrayClassEntry() {
  plist_t entry = plist_new_dict();
  plist_dict_set_item(entry, "$classname", plist_new_string("NSArray"));
  plist_t classes = plist_new_array();
  plist_array_append_item(classes, plist_new_string("NSArray"));
  plist_array_append_item(classes, plist_new_string("NSObject"));
  plist_dict_set_item(entry, "$classes", classes);
  return entry;
}

// The archive around $objects, its root being object 1.
PlistData keyedArchive(plist_t objects) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_dict_set_item(root, "$top", top);
  plist_dict_set_item(root, "$objects", objects);
  return binaryOf(root);
}

// Objects: "$null", the array (1), the text (2), the array class (3).
PlistData repeatedReference(uint64_t count) {
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_t array = plist_new_dict();
  plist_t items = plist_new_array();
  for (uint64_t i = 0; i < count; ++i) plist_array_append_item(items, plist_new_uid(2));
  plist_dict_set_item(array, "NS.objects", items);
  plist_dict_set_item(array, "$class", plist_new_uid(3));
  plist_array_append_item(objects, array);
  plist_array_append_item(objects, plist_new_string("the one text"));
  plist_array_append_item(objects, arrayClassEntry());
  return keyedArchive(objects);
}

// Objects: "$null", the array class (last), and arrays 1..count, each naming the next.
PlistData referenceChain(uint64_t count) {
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  for (uint64_t i = 1; i <= count; ++i) {
    plist_t array = plist_new_dict();
    plist_t items = plist_new_array();
    if (i < count) plist_array_append_item(items, plist_new_uid(i + 1));
    plist_dict_set_item(array, "NS.objects", items);
    plist_dict_set_item(array, "$class", plist_new_uid(count + 1));
    plist_array_append_item(objects, array);
  }
  plist_array_append_item(objects, arrayClassEntry());
  return keyedArchive(objects);
}

PlistData numbersFrame(uint64_t count) {
  PlistArray numbers;
  for (uint64_t i = 0; i < count; ++i) numbers.emplace_back(int64_t(i));
  PlistArray arguments;
  arguments.emplace_back(std::move(numbers));
  return encodeMessageFrame(Message::call(0, "numbers", std::move(arguments)));
}

// The processor time of this thread: the machine's other work does not count.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double timed(const std::function<void()>& work) {
  const double start = threadSeconds();
  work();
  return threadSeconds() - start;
}

// Times decode over the small and the large input in each pass.
void ratioBenchmark(benchmark::State& state, const std::function<PlistData(uint64_t)>& make,
                    const std::function<void(const PlistData&)>& decode) {
  const PlistData small = make(references());
  const PlistData large = make(references() * 10);
  // One untimed pass of each lets the heap grow to what the large input needs.
  decode(small);
  decode(large);
  double smallTime = 0, largeTime = 0;
  for (auto _ : state) {
    smallTime += timed([&] { decode(small); });
    largeTime += timed([&] { decode(large); });
  }
  state.counters["ratio"] = smallTime > 0 ? largeTime / smallTime : 0;
  state.counters["small_ms"] = smallTime * 1000 / double(state.iterations());
  state.counters["large_ms"] = largeTime * 1000 / double(state.iterations());
}

void unarchive(const PlistData& data) {
  benchmark::DoNotOptimize(KeyedUnarchiver::unarchivedValue(data, std::nullopt));
}

void refuse(const PlistData& data) {
  try {
    unarchive(data);
  } catch (const std::exception&) {
    return;
  }
  std::abort();  // a chain deeper than the nesting limit must be refused
}

void readFrame(const PlistData& frame) {
  MessageFrameReader reader;
  reader.append(frame.data(), frame.size());
  benchmark::DoNotOptimize(reader.next());
}

void BM_RatioRepeatedReference(benchmark::State& state) { ratioBenchmark(state, repeatedReference, unarchive); }
BENCHMARK(BM_RatioRepeatedReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RatioReferenceChain(benchmark::State& state) { ratioBenchmark(state, referenceChain, refuse); }
BENCHMARK(BM_RatioReferenceChain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RatioFrameNumbers(benchmark::State& state) { ratioBenchmark(state, numbersFrame, readFrame); }
BENCHMARK(BM_RatioFrameNumbers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // glibc maps every block above a threshold on its own and unmaps it when freed; a freed
  // block raises the threshold to its own size, and a later request of that same size is
  // mapped again, so the large input's array would be paged in fresh on every pass while
  // the small one's reuses the heap. No mapped blocks and no trimming keep both sizes
  // on memory the process already holds.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
