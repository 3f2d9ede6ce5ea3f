#pragma once
// How the stand-in main application records a start; the harness reads the records back.
// One file per start in the folder LAUNCHES_FOLDER beside the program, named so that names sort
// in the order of the starts, holding UTF-16 text: the command line, a 0, the working folder, a 0.
namespace vxstandin {

constexpr wchar_t LAUNCHES_FOLDER[] = L"launches";
constexpr wchar_t RECORD_SUFFIX[] = L".launch";

}  // namespace vxstandin
