// The table-driven core's walks over a board's tables, compiled into each board in its flavour.
#include "tabledriven/devserver/devserver.h"

namespace varn {

const TChar* const kChannelNameFormats[kGroupCount] = {VT("DI%.2d"),      VT("DO%.2d"),   VT("DA%.2d"),
                                                       VT("Counter%.2d"), VT("Fout%.2d"), VT("AD%.2d")};

// With stored bytes: Rewind, then one ReadInt per element (the first switches the archive to load
// mode); an element the archive cannot supply stays 0. Without: the defaults, stored.
void LoadSettings(OwnerArchive& archive, Settings& settings, const Table<PropertyRow>& properties) {
  if (archive.GetSize() >= 1) {
    archive.Rewind();
    for (int i = 0; i < settings.Count(); ++i) archive.ReadInt(settings.At(i));
    return;
  }
  for (int i = 0; i < settings.Count(); ++i) settings.At(i) = properties[i].defaultValue;
  StoreSettings(archive, settings);
}

// Rewind, then one WriteInt per element in index order (the first switches to store mode).
void StoreSettings(OwnerArchive& archive, const Settings& settings) {
  archive.Rewind();
  for (int i = 0; i < settings.Count(); ++i) archive.WriteInt(settings[i]);
}

// After a set the archive holds exactly the settings: when the stored bytes were shorter than them,
// the writes grew the array by a whole step, and the zeros behind the settings are cut off.
void RewriteSettings(OwnerArchive& archive, const Settings& settings) {
  StoreSettings(archive, settings);
  if (archive.GetSize() > archive.position) archive.bytes.SetSize(archive.position);
}

double ReadBit(const CByteArray& bytes, int i) {
  if (i < 0 || i / 8 >= bytes.GetSize()) return -1.0;
  return GetBit(bytes[i / 8], i % 8);
}

int WriteBit(CByteArray& bytes, double value, int i) {
  if (i < 0 || i / 8 >= bytes.GetSize()) return 0;
  bytes[i / 8] = static_cast<uint8_t>(SetBit(bytes[i / 8], i % 8, OutputBitOn(value)));
  return 1;
}

void ReadInputPorts(const PortIO& io, int32_t base, int firstOffset, int portCount, int firstIndex, int channels,
                    CArray<double>& values) {
  CByteArray bytes;
  bytes.SetSize(portCount);
  for (int k = 0; k < portCount; ++k) bytes[k] = io.InByte(Port(base, firstOffset + k));
  for (int c = 0; c < channels; ++c) StoreValue(values, firstIndex + c, ReadBit(bytes, c));
}

CByteArray WriteOutput(CArray<double>& values, int firstIndex, int count, int index, double value,
                       StoredOutput stored) {
  CByteArray image;
  image.SetSize((count + 7) / 8);
  for (int k = 0; k < count; ++k) WriteBit(image, ValueAt(values, firstIndex + k), k);
  if (stored == StoredOutput::OnOrOff) value = OutputBitOn(value) ? 1.0 : 0.0;
  WriteBit(image, value, index - firstIndex);
  StoreValue(values, index, value);
  return image;
}

// Values always show the current settings: a text entry as "%d", a choice as its text. A choice
// setting outside the property's choices (only stored bytes can bring one) shows as its number.
void ShowProperties(const BoardDescription& board, const Settings& settings, CStringArray& names, CStringArray& values,
                    CByteArray& kinds) {
  const int n = board.properties.count;
  names.SetSize(n, -1);
  values.SetSize(n, -1);
  kinds.SetSize(n);
  for (int i = 0; i < n; ++i) {
    names[i] = board.properties[i].name;
    const Choices choices = board.properties[i].choices;
    const int32_t setting = settings[i];
    kinds[i] = choices.count > 0 ? ChoiceList : TextEntry;
    if (choices.count > 0 && setting >= 0 && setting < choices.count)
      values[i] = choices.texts[setting];
    else
      values[i].Format(VT("%d"), setting);
  }
}

// Every choice property of that name appends its choices; the list is not emptied first.
void ListChoices(const BoardDescription& board, const CString& name, CStringArray& choices) {
  for (int i = 0; i < board.properties.count; ++i) {
    const Choices own = board.properties[i].choices;
    if (own.count == 0 || !EqualsNoCase<TChar>(name, board.properties[i].name)) continue;
    for (int c = 0; c < own.count; ++c) choices.Add(CString(own.texts[c]));
  }
}

// Property i only at position i. A choice takes the last equal choice text (none: unchanged); a
// text entry reads "%d" into 0 (no number: 0; beyond 32 bits: saturated), an empty text leaves it.
void TakeProperties(const BoardDescription& board, Settings& settings, const CStringArray& names,
                    const CStringArray& values) {
  FindProperties<TChar>(
      PropertyLookup::FixedPositions, board.properties.count, names, values,
      [&](int p) { return board.properties[p].name; },
      [&](int p, const CString& text) {
        const Choices choices = board.properties[p].choices;
        if (choices.count > 0) {
          const int code = MatchLastChoice<TChar>(text, choices);
          if (code >= 0) settings.At(p) = code;
        } else if (!text.IsEmpty()) {
          settings.At(p) = ScanInt<TChar>(text, NumberFormat::Decimal).value_or(0);
        }
      });
}

}  // namespace varn
