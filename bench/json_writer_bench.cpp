// The host's JSON text against jsoncpp's StreamWriterBuilder, on the answer
// the host sends most: "get" v2 of the terminal module in its envelope.
// Prints nanoseconds per answer for each; the host keeps its own writer
// while jsoncpp's costs more than 3% of a request's CPU.
#include <benchmark/benchmark.h>
#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <sstream>
#include <string>

#include "host/wire/json_text.h"

namespace {

Json::Value GetAnswer() {
  Json::Value data(Json::objectValue);
  data["enable_ssh"] = true;
  data["enable_telnet"] = false;
  data["ssh_hw_acc_cipher_list"] = "";
  data["ssh_hw_acc_cipher_only"] = false;
  data["ssh_hw_acc_cipher_support"] = true;
  data["ssh_port"] = 22;
  return data;
}

void HostWriter(benchmark::State& state) {
  const Json::Value data = GetAnswer();
  for (auto _ : state) {
    std::string body = orva_host::SuccessBody(data);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(HostWriter);

// As the host would use it: one builder, a writer and a stream per answer.
void StreamWriterBuilderPerAnswer(benchmark::State& state) {
  const Json::Value data = GetAnswer();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  for (auto _ : state) {
    Json::Value envelope(Json::objectValue);
    envelope["success"] = true;
    envelope["data"] = data;
    std::string body = Json::writeString(builder, envelope);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(StreamWriterBuilderPerAnswer);

// A writer kept per thread: only the stream per answer.
void StreamWriterKept(benchmark::State& state) {
  const Json::Value data = GetAnswer();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  for (auto _ : state) {
    Json::Value envelope(Json::objectValue);
    envelope["success"] = true;
    envelope["data"] = data;
    std::ostringstream out;
    writer->write(envelope, &out);
    std::string body = out.str();
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(StreamWriterKept);

}  // namespace

BENCHMARK_MAIN();
