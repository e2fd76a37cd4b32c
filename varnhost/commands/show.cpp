// varnhost show: what a driver says of itself, gathered once into a sheet and shown as tables, as
// JSON or as a board sheet in Markdown.
#include "varnhost/commands/show.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>

#include "varnhost/commands/pass.h"
#include "varnhost/core/host.h"
#include "varnhost/core/outfile.h"
#include "varnhost/core/textcodec.h"
#include "varnhost/views/boardnotes.h"
#include "varnhost/views/sheet.h"

namespace varnhost {
namespace {

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The simulated board a driver file is for: the one named, else the board whose file it is by the
// board list, else the board of a runtime file name the driver reports.
const sim::BoardType* BoardOf(const std::string& named, const std::vector<std::string>& fileNames) {
  if (!named.empty()) return sim::FindBoardType(named);
  for (const auto& file : fileNames)
    if (const sim::BoardType* type = sim::BoardTypeOfFile(file)) return type;
  return nullptr;
}

// The build a shipped file is, by its name.
std::string ShippedBuild(const std::string& file) {
  auto ends = [&](const std::string& end) {
    return file.size() >= end.size() && file.compare(file.size() - end.size(), end.size(), end) == 0;
  };
  return ends(".dll") ? "configuration" : ends("_ARMV4.drv") ? "ARM runtime" : "x86 runtime";
}

std::string PassWhere(const ShowOptions& options) {
  return options.board.empty() ? "floating bus" : options.board + " board";
}

// What one pass does, on the virtual clock: configured with the shown texts and the --set ones,
// started, then one pass with every channel enabled. The host's cycle must be longer than its waits.
template <class Ch>
PassTally OnePass(const DriverLibrary& library, const ShowOptions& options) {
  Bus bus(Clock::Mode::Virtual);
  PlaceBoard(bus, options.board);
  HostDevice<Ch> device(library, bus);
  varn::CArray<int> enabled = ConfigureAndStart(device, options.sets);
  bus.TakeEvents();
  device.CollectDevData(enabled);
  const PassTally pass = TallyPass(bus.TakeEvents());
  device.Release();
  return pass;
}

// The settings words the driver keeps in the host's archive, configured with the shown texts and
// property index (if any) set to text.
template <class Ch>
std::vector<int32_t> StoredWords(const DriverLibrary& library, int index, const std::string& text) {
  Bus bus(Clock::Mode::Virtual);
  HostDevice<Ch> device(library, bus);
  varn::BasicCStringArray<Ch> names, texts;
  varn::CByteArray kinds;
  device.GetProperty(names, texts, kinds);
  if (index >= 0) texts[index] = varn::BasicCString<Ch>(Codec<Ch>::FromUtf8(text));
  device.SetProperty(names, texts);
  device.InitDevSet();
  std::vector<int32_t> words(size_t(device.archive.GetSize() / 4));
  if (!words.empty()) std::memcpy(words.data(), device.archive.bytes.GetData(), words.size() * 4);
  device.Release();
  return words;
}

// Which property each stored word holds: each property in turn set to other texts (another choice,
// other numbers) until a word changes.
template <class Ch>
std::vector<std::optional<std::string>> SettingsOrder(const DriverLibrary& library,
                                                      const std::vector<DriverSheet::Property>& properties) {
  const std::vector<int32_t> base = StoredWords<Ch>(library, -1, "");
  std::vector<std::string> owner(base.size());  // empty: no property's yet
  size_t used = 0;
  for (size_t i = 0; i < base.size(); ++i)
    if (base[i] != 0) used = i + 1;
  for (size_t index = 0; index < properties.size(); ++index) {
    const DriverSheet::Property& p = properties[index];
    std::vector<std::string> tries = p.choices;
    for (const char* t : {"1", "2", "3", "7", "10", "100"}) tries.push_back(t);
    for (const auto& t : tries) {
      if (t == p.value) continue;
      const auto words = StoredWords<Ch>(library, int(index), t);
      bool changed = false;
      for (size_t w = 0; w < words.size() && w < base.size(); ++w) {
        if (words[w] == base[w]) continue;
        if (owner[w].empty()) owner[w] = p.name;
        used = std::max(used, w + 1);
        changed = true;
      }
      if (changed) break;
    }
  }
  std::vector<std::optional<std::string>> order(used);
  for (size_t w = 0; w < used; ++w)
    if (!owner[w].empty()) order[w] = owner[w];
  return order;
}

// Everything show says, from the driver's entry points; the settings order (a few dozen further
// configurations) only when asked for.
template <class Ch>
DriverSheet Gather(const DriverLibrary& library, const ShowOptions& options, bool settingsOrder) {
  using Codec = varnhost::Codec<Ch>;
  using Text = varn::BasicCString<Ch>;
  using Texts = varn::BasicCStringArray<Ch>;
  DriverSheet sheet;
  sheet.path = library.Path();
  sheet.file = Basename(library.Path());
  sheet.flavour = FlavourName(library.GetFlavour());
  sheet.exports = library.Elf().exports.size();

  Bus bus(Clock::Mode::Virtual);
  HostDevice<Ch> device(library, bus);
  Text topic;
  device.DoHelp(topic, sheet.helpContext);
  sheet.helpTopic = Codec::ToUtf8(topic.Text());
  Text name, file0, file1;
  int first = 0, second = 0;
  std::vector<std::string> files = {library.Path()};
  if (device.GetDevInfo(name, first, second, 0, file0) != 0) {
    device.GetDevInfo(name, first, second, 1, file1);
    sheet.device =
        DriverSheet::Device{Codec::ToUtf8(name.Text()), {Codec::ToUtf8(file0.Text()), Codec::ToUtf8(file1.Text())}};
    files.insert(files.end(), sheet.device->files.begin(), sheet.device->files.end());
  }
  const sim::BoardType* type = BoardOf(options.board, files);
  if (type != nullptr) {
    sheet.board = type->word;
    for (const std::string& file : sim::BoardFiles(type->word)) sheet.shipped.push_back({file, ShippedBuild(file)});
  }

  Texts names, texts;
  varn::CByteArray kinds;
  device.GetProperty(names, texts, kinds);
  const auto propertyNames = Utf8Texts(names), shown = Utf8Texts(texts);
  for (size_t i = 0; i < propertyNames.size(); ++i) {
    DriverSheet::Property p{
        propertyNames[i], int(i) < kinds.GetSize() && kinds[int(i)] == 1, i < shown.size() ? shown[i] : "", {}, {}, {}};
    if (p.choice) {
      Texts list;
      device.EnumPropertyValue(names[int(i)], list);
      p.choices = Utf8Texts(list);
      for (const auto& c : p.choices) p.notes.push_back(type != nullptr ? ChoiceNote(type->word, p.name, c) : "");
    }
    if (type != nullptr)
      if (const BuildNames* differ = PropertyBuildNames(type->word, p.name))
        p.buildNames = std::make_pair(differ->configuration, differ->runtime);
    sheet.properties.push_back(std::move(p));
  }
  Texts channelNames;
  varn::CArray<int> channelKinds;
  device.GetChannel(channelNames, channelKinds);
  sheet.channels = ChannelRows(ChannelListOf(channelNames, channelKinds), type);
  device.Release();
  if (type != nullptr) sheet.registers = BoardRegisterMap(type->word);
  if (settingsOrder) sheet.settingsOrder = SettingsOrder<Ch>(library, sheet.properties);
  const PassTally pass = OnePass<Ch>(library, options);
  sheet.pass = {PassWhere(options), pass.waits, pass.waitedMs, pass.accesses};
  return sheet;
}

}  // namespace

int ShowDriver(const std::string& path, const ShowOptions& options) {
  DriverLibrary library(path);
  InstallTraps(60);
  const bool document = options.json || !options.markdownPath.empty();
  const DriverSheet sheet = ForTextWidth(library, [&]<class Ch>() { return Gather<Ch>(library, options, document); });
  if (!document) {
    PrintSheet(sheet, std::cout);
    return 0;
  }
  if (options.markdownPath == "-")
    std::cout << BoardSheet(sheet);
  else if (!options.markdownPath.empty())
    WriteWholeFile(options.markdownPath, BoardSheet(sheet), "the board sheet");
  if (options.json) std::cout << SheetJson(sheet).dump() << "\n";
  return 0;
}

}  // namespace varnhost
