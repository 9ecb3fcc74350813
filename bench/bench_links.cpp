// Catalogue links resolved against the server's address, as URL resolves
// every link a cycle fetches, in the shapes whose dot segments take work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml.h"

namespace {

const char *const base = "http://127.0.0.1:8080/calibre/opds";
const char *const resolved = "http://127.0.0.1:8080/calibre/get/epub/1/calibre";

void resolve(benchmark::State &state, const std::string &href)
{
    calibreBaseURL = base;
    {
        CText url = URL(href.c_str());
        if (!url || strcmp(url.get(), resolved) != 0) {
            fprintf(stderr, "resolved to %s\n", url ? url.get() : "nothing");
            exit(1);
        }
    }
    for (auto _ : state) {
        CText url = URL(href.c_str());
        benchmark::DoNotOptimize(url.get());
    }
    state.counters["href_KB"] = static_cast<double>(href.size()) / 1000;
    state.SetComplexityN(state.range(0));
}

// n "a/../" before the path: each segment goes as soon as it came.
void BM_ResolveDownUp(benchmark::State &state)
{
    std::string href;
    for (int64_t i = 0; i < state.range(0); i++)
        href += "a/../";
    resolve(state, href + "get/epub/1/calibre");
}

// n segments down, then n ".." back up: the path is n deep at its deepest.
void BM_ResolveDeepThenUp(benchmark::State &state)
{
    std::string href;
    for (int64_t i = 0; i < state.range(0); i++)
        href += "a/";
    for (int64_t i = 0; i < state.range(0); i++)
        href += "../";
    resolve(state, href + "get/epub/1/calibre");
}

}  // namespace

BENCHMARK(BM_ResolveDownUp)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ResolveDeepThenUp)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK_MAIN();
