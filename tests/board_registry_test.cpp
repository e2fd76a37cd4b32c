// The board list is varnhost's one registry of files: a shipped file is shown with the simulated
// board of its list entry, and a file of another name by the runtime files its driver names, never
// by a board word its name happens to begin with.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "support/board_list.h"
#include "support/varnhost_runner.h"

using namespace varntest;

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Json BoardShownFor(const std::string& path) {
  const HostRun shown = RunVarnhost({"show", path, "--json"});
  EXPECT_EQ(shown.status, 0) << path << ": " << shown.err;
  return shown.answer.is_object() ? shown.answer["board"] : Json();
}

std::string CopyAs(const std::string& shipped, const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(VARN_TEST_TMP) / "registry";
  std::filesystem::create_directories(folder);
  const std::string copy = (folder / name).string();
  std::filesystem::copy_file(Dist(shipped), copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

TEST(BoardRegistry, EveryShippedFileIsShownWithTheBoardOfItsEntry) {
  ASSERT_FALSE(ListedFiles().empty());
  for (const ListedFile& f : ListedFiles()) EXPECT_EQ(BoardShownFor(Dist(f.file)), Lower(f.board)) << f.file;
}

// A copy under another name: a runtime build gives no device information, so it has a board only
// under a listed name (case aside); a configuration build has the board of the runtime files its
// device information names, where the list ships one of them. The copies' names begin with another
// board's word, which says nothing.
TEST(BoardRegistry, ACopyUnderAnotherNameHasTheBoardItsNameOrDeviceInformationLists) {
  struct Case {
    std::string shipped, name;
    Json board;
  };
  const Case cases[] = {
      {"Tavrel.dll", "HalvexCopy.dll", "tavrel"},    // TavrelE.drv
      {"Brevotta.dll", "TavrelCopy.dll", "tulmar"},  // TulmarE.drv
      {"Nolvar.dll", "JostraCopy.dll", "nolvar"},    // NolvarE.drv: Nolvare.drv, case aside
      {"Orbisk.dll", "TavrelCopy.dll", nullptr},     // OrbiskU.drv and OrbiskE.drv: neither is shipped
      {"TavrelE.drv", "HalvexCopyE.drv", nullptr},
      {"Nolvare.drv", "NolvarE.drv", "nolvar"},
      {"HalvexE_ARMV4.drv", "halvexE_ARMV4.drv", "halvex"},
  };
  for (const Case& c : cases) {
    const std::string copy = CopyAs(c.shipped, c.name);
    EXPECT_EQ(BoardShownFor(copy), c.board) << c.shipped << " as " << c.name;
    std::filesystem::remove(copy);
  }
}

}  // namespace
