// Field OID texts: OIDToParams and ParamsToOID beside plain std::from_chars / std::to_chars
// loops over the same texts. Each comparison registers "<name>/ours" and "<name>/baseline"; the
// label says what ran and the counter "goal" is the ratio the codec must stay within.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <list>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"

namespace {

constexpr double kGoal = 1.3;
// Encoding one field: copying the text into the caller's string is a fixed cost that the
// raw-buffer baseline does not pay, and at one field it weighs most.
constexpr double kOneFieldEncodeGoal = 1.7;

// Fields with identifiers below 1000 and values of 1 to 10 digits, the same on every run.
std::vector<FaultCommFieldStrc> makeFields(int count) {
  std::mt19937 rng(static_cast<unsigned>(count) * 7919u);
  std::vector<FaultCommFieldStrc> fields(static_cast<size_t>(count));
  for (FaultCommFieldStrc& f : fields) {
    f.fieldID = static_cast<int32_t>(rng() % 1000);
    uint64_t limit = 10;
    for (unsigned digits = 1 + rng() % 10; digits > 1; --digits) limit *= 10;
    f.fieldValue = static_cast<uint32_t>(rng() % std::min<uint64_t>(limit, 4294967295u));
  }
  return fields;
}

std::vector<unsigned int> valuesOf(const std::vector<FaultCommFieldStrc>& fields) {
  std::vector<unsigned int> v;
  for (const FaultCommFieldStrc& f : fields) v.push_back(f.fieldValue);
  return v;
}

std::string encode(const std::vector<FaultCommFieldStrc>& fields) {
  std::string text;
  DalvTools::ParamsToOID(fields.data(), static_cast<int>(fields.size()), text);
  return text;
}

void setUp(benchmark::State& state, const char* label, bool ours, size_t bytes, double goal = kGoal) {
  state.SetLabel(label);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  if (ours) state.counters["goal"] = goal;
}

// --- decoding field texts into a vector (the vector is reused, as a caller's would be) ---

void decodeFieldsOurs(benchmark::State& state, int count) {
  const std::string text = encode(makeFields(count));
  std::vector<FaultCommFieldStrc> out;
  for (auto _ : state) {
    out.clear();
    DalvTools::OIDToParams(text, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setUp(state, "OIDToParams", true, text.size());
}

void decodeFieldsBaseline(benchmark::State& state, int count) {
  const std::string text = encode(makeFields(count));
  std::vector<FaultCommFieldStrc> out;
  for (auto _ : state) {
    out.clear();
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      out.emplace_back();
      FaultCommFieldStrc& f = out.back();
      p = std::from_chars(p, end, f.fieldID).ptr + 1;  // past "@"
      p = std::from_chars(p, end, f.fieldValue).ptr + 1;  // past "."
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setUp(state, "from_chars loop", false, text.size());
}

// --- encoding fields and number lists (the out string is reused) ---

template <class Elem>
std::vector<Elem> inputOf(int count);
template <>
std::vector<FaultCommFieldStrc> inputOf(int count) {
  return makeFields(count);
}
template <>
std::vector<unsigned int> inputOf(int count) {
  return valuesOf(makeFields(count));
}

char* writeBaseline(char* p, char* end, const FaultCommFieldStrc& f) {
  p = std::to_chars(p, end, f.fieldID).ptr;
  *p++ = '@';
  return std::to_chars(p, end, f.fieldValue).ptr;
}
char* writeBaseline(char* p, char* end, unsigned int v) { return std::to_chars(p, end, v).ptr; }

template <class Elem>
void encodeOurs(benchmark::State& state, int count) {
  const std::vector<Elem> input = inputOf<Elem>(count);
  std::string out;
  for (auto _ : state) {
    DalvTools::ParamsToOID(input.data(), count, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const bool oneField = std::is_same<Elem, FaultCommFieldStrc>::value && count == 1;
  setUp(state, "ParamsToOID", true, out.size(), oneField ? kOneFieldEncodeGoal : kGoal);
}

template <class Elem>
void encodeBaseline(benchmark::State& state, int count) {
  const std::vector<Elem> input = inputOf<Elem>(count);
  std::vector<char> buf(static_cast<size_t>(count) * 23);
  size_t n = 0;
  for (auto _ : state) {
    char* p = buf.data();
    char* const end = p + buf.size();
    for (int i = 0; i < count; ++i) {
      if (i > 0) *p++ = '.';
      p = writeBaseline(p, end, input[static_cast<size_t>(i)]);
    }
    n = static_cast<size_t>(p - buf.data());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  setUp(state, "to_chars into a buffer", false, n);
}

// --- number lists: the plain form into a std::list ---

void decodeNumbersOurs(benchmark::State& state, int count) {
  std::string text;
  const std::vector<unsigned int> values = valuesOf(makeFields(count));
  DalvTools::ParamsToOID(values.data(), count, text);
  std::list<unsigned int> out;
  for (auto _ : state) {
    DalvTools::OIDToParams(text, out);  // replaces the list
    benchmark::DoNotOptimize(&out.back());
    benchmark::ClobberMemory();
  }
  setUp(state, "OIDToParams", true, text.size());
}

void decodeNumbersBaseline(benchmark::State& state, int count) {
  std::string text;
  const std::vector<unsigned int> values = valuesOf(makeFields(count));
  DalvTools::ParamsToOID(values.data(), count, text);
  std::list<unsigned int> out;
  for (auto _ : state) {
    out.clear();
    const char* p = text.data();
    const char* end = p + text.size();
    while (p <= end) {
      unsigned int v = 0;
      p = std::from_chars(p, end, v).ptr + 1;  // past "."
      out.push_back(v);
    }
    benchmark::DoNotOptimize(&out.back());
    benchmark::ClobberMemory();
  }
  setUp(state, "from_chars loop", false, text.size());
}

using BenchFn = void (*)(benchmark::State&, int);

// Fastest repetition: on a shared machine the least disturbed run is the best estimate.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void compare(const std::string& name, BenchFn ours, BenchFn baseline, int count) {
  benchmark::RegisterBenchmark((name + "/ours").c_str(), ours, count)
      ->ComputeStatistics("min", fastest);
  benchmark::RegisterBenchmark((name + "/baseline").c_str(), baseline, count)
      ->ComputeStatistics("min", fastest);
}

}  // namespace

int main(int argc, char** argv) {
  compare("oid_decode_1_field", decodeFieldsOurs, decodeFieldsBaseline, 1);
  compare("oid_decode_8_fields", decodeFieldsOurs, decodeFieldsBaseline, 8);
  compare("oid_decode_64_fields", decodeFieldsOurs, decodeFieldsBaseline, 64);
  const BenchFn encodeFieldsOurs = encodeOurs<FaultCommFieldStrc>;
  const BenchFn encodeFieldsBaseline = encodeBaseline<FaultCommFieldStrc>;
  compare("oid_encode_1_field", encodeFieldsOurs, encodeFieldsBaseline, 1);
  compare("oid_encode_8_fields", encodeFieldsOurs, encodeFieldsBaseline, 8);
  compare("oid_encode_64_fields", encodeFieldsOurs, encodeFieldsBaseline, 64);
  compare("oid_decode_64_numbers", decodeNumbersOurs, decodeNumbersBaseline, 64);
  compare("oid_encode_64_numbers", encodeOurs<unsigned int>, encodeBaseline<unsigned int>, 64);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
