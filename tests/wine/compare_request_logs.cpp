// compare_request_logs <64-bit log> <32-bit log>: the record check of the two driver builds
// (request_log_compare.h). Prints one line per difference; exits 0 when there is none.
#include "request_log_compare.h"

#include <fstream>
#include <iostream>

namespace {

// Loads one log into *requests and returns false, after printing the path and the reason, when the
// file cannot be opened or ParseLog reports an error.
bool Read(const char* path, std::vector<nxlog::LoggedRequest>* requests)
{
    std::ifstream in(path);
    if (!in) {
        std::cout << "cannot read " << path << "\n";
        return false;
    }
    std::string error;
    *requests = nxlog::ParseLog(in, &error);
    // Any non-empty error fails the read, whatever ParseLog returned alongside it.
    if (!error.empty()) {
        std::cout << path << ": " << error << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cout << "usage: compare_request_logs <64-bit log> <32-bit log>\n";
        // Usage and unreadable logs exit with 2, apart from 1, which means the comparison ran and
        // failed.
        return 2;
    }
    std::vector<nxlog::LoggedRequest> wide, narrow;
    if (!Read(argv[1], &wide) || !Read(argv[2], &narrow))
        return 2;
    std::vector<std::string> differences = nxlog::CompareBuilds(wide, narrow);
    for (const std::string& difference : differences)
        std::cout << difference << "\n";
    // A field counts when its code matches the request's and 8 bytes from its offset fit in the
    // input: offset 16 counts with 24 input bytes, not with 23.
    int handles = 0;
    for (const nxlog::LoggedRequest& request : narrow) {
        for (const nxlog::HandleField& field : nxlog::HandleFields())
            handles += field.code == nxlog::CodeOf(request) && field.offset + 8 <= request.input.size();
    }
    std::cout << narrow.size() << " entries compared, " << handles << " handle fields, " << differences.size()
              << " differences\n";
    // An empty 32-bit log exits with 1 even when no differences were found.
    return differences.empty() && !narrow.empty() ? 0 : 1;
}
