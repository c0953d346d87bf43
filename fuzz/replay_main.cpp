// The replay runner: feeds every file named on the command line (or found in
// a directory named there) to the fuzz target's entry, once, in the order
// the fuzzer's own first pass over its corpus takes: an empty input, then
// the files from the smallest to the largest (of equal sizes, in name
// order). A target that breaks on the fuzzer's first inputs, where its
// state is fresh, breaks here too. Built in every build that has no
// libFuzzer, so that the seed corpora and the inputs of past findings run
// as tests under each sanitizer.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void collect(const std::string &path, std::vector<std::string> *files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "replay: %s: not found\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto &n : names)
        collect(path + "/" + n, files);
}

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++)
        collect(argv[i], &files);
    if (files.empty()) {
        fprintf(stderr, "usage: %s CORPUS-DIR|FILE...\n", argv[0]);
        return 2;
    }
    std::vector<std::vector<uint8_t>> inputs;
    inputs.emplace_back(); // the empty input comes first
    for (const auto &f : files) {
        std::ifstream in(f, std::ios::binary);
        inputs.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::stable_sort(inputs.begin() + 1, inputs.end(),
                     [](const auto &a, const auto &b) { return a.size() < b.size(); });
    // The target may point the daemon's standard streams elsewhere.
    FILE *report = fdopen(dup(STDOUT_FILENO), "w");
    LLVMFuzzerInitialize(&argc, &argv);
    for (const auto &data : inputs) {
        // A copy of exactly the input's size, as the fuzzer passes it, so that
        // a read past its end is caught.
        auto *copy = new uint8_t[data.size() ? data.size() : 1];
        std::copy(data.begin(), data.end(), copy);
        LLVMFuzzerTestOneInput(copy, data.size());
        delete[] copy;
    }
    if (report != nullptr) {
        fprintf(report, "replayed %zu inputs\n", files.size());
        fclose(report);
    }
    return 0;
}
