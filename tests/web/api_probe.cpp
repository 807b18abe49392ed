// Calls one function of the web page's converter API and writes its answer to a file, so that
// tests can run the drivers (whose standard output the API takes over) in a process of their own.
//
//   web_api_probe import|export FORM INPUT JOB_FOLDER ANSWER_FILE
#include <cstdio>
#include <fstream>
#include <string>

#include "converter_api.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: web_api_probe import|export FORM INPUT JOB_FOLDER ANSWER_FILE\n",
                   stderr);
        return 2;
    }
    const std::string op = argv[1];
    if (op != "import" && op != "export") {
        std::fputs("web_api_probe: unknown function\n", stderr);
        return 2;
    }
    const char* answer = op == "import" ? nutrova_import(argv[3], argv[4], argv[2])
                                        : nutrova_export(argv[3], argv[4], argv[2]);
    std::ofstream out(argv[5], std::ios::binary);
    out << answer;
    return out.good() ? 0 : 1;
}
