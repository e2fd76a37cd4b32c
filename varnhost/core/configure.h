// How a host configures and starts a device: the property texts it shows, with some replaced,
// handed back through SvrSetProperty, the channel table read, then the device started.
#pragma once

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "varnhost/core/channels.h"
#include "varnhost/core/host.h"
#include "varnhost/core/properties.h"
#include "varnhost/core/textcodec.h"

namespace varnhost {

using PropertySets = std::vector<std::pair<std::string, std::string>>;  // property name, value text

template <class Ch>
std::vector<std::string> Utf8Texts(const varn::BasicCStringArray<Ch>& texts) {
  std::vector<std::string> out;
  for (int i = 0; i < texts.GetSize(); ++i) out.push_back(Codec<Ch>::ToUtf8(texts[i].Text()));
  return out;
}

// UTF-8 texts as the driver's build holds them.
template <class Ch>
varn::BasicCStringArray<Ch> HostTexts(const std::vector<std::string>& utf8) {
  varn::BasicCStringArray<Ch> texts;
  for (const std::string& t : utf8) texts.Add(varn::BasicCString<Ch>(Codec<Ch>::FromUtf8(t)));
  return texts;
}

// Where the driver lists a property; an unknown name is refused with the names it has.
inline size_t PropertyIndex(const std::vector<std::string>& propertyNames, const std::string& name) {
  size_t i = 0;
  while (i < propertyNames.size() && propertyNames[i] != name) ++i;
  if (i == propertyNames.size()) {
    std::string list;
    for (const auto& n : propertyNames) list += (list.empty() ? "" : ", ") + n;
    throw std::invalid_argument("the driver has no property \"" + name + "\" (it has " + list + ")");
  }
  return i;
}

// The host's property texts with the given texts in place; an unknown name is refused.
template <class Ch>
void ApplySets(const PropertySets& sets, const varn::BasicCStringArray<Ch>& names, varn::BasicCStringArray<Ch>& texts) {
  const auto propertyNames = Utf8Texts(names);
  for (const auto& [name, text] : sets) {
    const size_t i = PropertyIndex(propertyNames, name);
    // A driver that gave fewer value texts than names: the texts grow (empty) to the one set.
    if (int(i) >= texts.GetSize()) texts.SetSize(int(i) + 1);
    texts[int(i)] = varn::BasicCString<Ch>(Codec<Ch>::FromUtf8(text));
  }
}

// Each text to be set checked against what the driver lists, before any is handed back: an unknown
// name, a text that is none of a property's choices or a number that does not read is refused.
template <class Ch>
void CheckSets(HostDevice<Ch>& device, const PropertySets& sets, const varn::BasicCStringArray<Ch>& names,
               const varn::CByteArray& kinds) {
  if (sets.empty()) return;
  const auto propertyNames = Utf8Texts(names);
  for (const auto& [name, text] : sets) {
    const size_t i = PropertyIndex(propertyNames, name);
    PropertyListing property{name, int(i) < kinds.GetSize() ? int(kinds[int(i)]) : 0, {}};
    if (property.kind == 1) {
      varn::BasicCStringArray<Ch> choices;
      device.EnumPropertyValue(names[int(i)], choices);
      property.choices = Utf8Texts(choices);
    }
    CheckPropertyText(property, text);
  }
}

// The channel table the host's arrays hold after SvrGetChannel, in UTF-8.
template <class Ch>
ChannelList ChannelListOf(const varn::BasicCStringArray<Ch>& names, const varn::CArray<int>& kinds) {
  ChannelList channels{Utf8Texts(names), {}};
  for (size_t i = 0; i < channels.names.size(); ++i)
    channels.kinds.push_back(int(i) < kinds.GetSize() ? kinds[int(i)] : 0);
  return channels;
}

// The channel table as the driver gives it now, and the value array made to hold it.
template <class Ch>
ChannelList ReadChannelList(HostDevice<Ch>& device) {
  varn::BasicCStringArray<Ch> channelNames;
  varn::CArray<int> channelKinds;
  device.GetChannel(channelNames, channelKinds);
  const ChannelList channels = ChannelListOf(channelNames, channelKinds);
  device.values.SetSize(std::max(kHostValueSlots, int(channels.names.size())));
  return channels;
}

// Configured as the host's configuration environment does it: the shown texts with the given ones
// in place, through SvrSetProperty; the channel table read and the value array made to hold it.
// A device that runs on its stored settings (setProperties false) is not configured again: the
// shown texts are the defaults, and passing them back would overwrite what was stored.
// settled(names, texts), if given, sees the texts (UTF-8) before they are handed back.
using SettledTexts = std::function<void(const std::vector<std::string>&, const std::vector<std::string>&)>;
template <class Ch>
ChannelList Configure(HostDevice<Ch>& device, const PropertySets& sets, bool setProperties = true,
                      const SettledTexts& settled = nullptr) {
  varn::BasicCStringArray<Ch> names, texts;
  varn::CByteArray kinds;
  device.GetProperty(names, texts, kinds);
  CheckSets(device, sets, names, kinds);
  ApplySets(sets, names, texts);
  if (settled) settled(Utf8Texts(names), Utf8Texts(texts));
  if (setProperties) device.SetProperty(names, texts);
  return ReadChannelList(device);
}

// Every channel enabled.
inline varn::CArray<int> EnableAll(const ChannelList& table) {
  varn::CArray<int> enabled;
  enabled.SetSize(int(table.names.size()));
  for (int i = 0; i < enabled.GetSize(); ++i) enabled[i] = 1;
  return enabled;
}

// Configured, then started as on the target; the enable flags of every channel.
template <class Ch>
varn::CArray<int> ConfigureAndStart(HostDevice<Ch>& device, const PropertySets& sets, ChannelList* table = nullptr,
                                    bool setProperties = true, const SettledTexts& settled = nullptr) {
  const ChannelList channels = Configure(device, sets, setProperties, settled);
  varn::CArray<int> enabled = EnableAll(channels);
  device.InitDevSet();
  device.InitDevRun();
  if (table != nullptr) *table = channels;
  return enabled;
}

}  // namespace varnhost
