#include "platform/system/event_log.h"

#include "base/format.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"
#include "platform/system/registry.h"

namespace stelvik::platform {
namespace {

std::wstring SourceKey(std::string_view source) {
  return Wide(
      Format("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s",
             source));
}

WORD Win32Type(EventType type) {
  switch (type) {
    case EventType::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case EventType::kError:
      return EVENTLOG_ERROR_TYPE;
    case EventType::kInformation:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

// Cut to the limit without splitting a surrogate pair.
void Shorten(std::wstring& text) {
  if (text.size() <= kMaxEventTextUnits)
    return;
  size_t keep = kMaxEventTextUnits;
  if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF)
    --keep;
  text.resize(keep);
}

}  // namespace

Status AddEventSource(std::string_view source, std::string_view messageFile) {
  const std::string what = Format("register event source %s", source);
  UniqueRegKey key;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, SourceKey(source).c_str(), 0,
                               nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                               nullptr, key.put(), nullptr);
  if (rc != ERROR_SUCCESS)
    return Fail(SystemError(what, static_cast<DWORD>(rc)));
  const std::wstring file = Wide(messageFile);
  rc = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(file.c_str()),
                      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS)
    return Fail(SystemError(what, static_cast<DWORD>(rc)));
  const DWORD types =
      EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                      reinterpret_cast<const BYTE*>(&types), sizeof types);
  if (rc != ERROR_SUCCESS)
    return Fail(SystemError(what, static_cast<DWORD>(rc)));
  return {};
}

Result<std::string> EventSourceMessageFile(std::string_view source) {
  return ReadRegistryString(RegistryRoot::kLocalMachine,
                            Narrow(SourceKey(source)), "EventMessageFile");
}

Status RemoveEventSource(std::string_view source) {
  const LSTATUS rc = RegDeleteKeyExW(
      HKEY_LOCAL_MACHINE, SourceKey(source).c_str(), KEY_WOW64_64KEY, 0);
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND)
    return {};
  return Fail(SystemError(Format("remove event source %s", source),
                          static_cast<DWORD>(rc)));
}

Status WriteEvent(std::string_view source,
                  EventType type,
                  uint32_t messageId,
                  std::string_view text) {
  // An unregistered source is accepted too: the viewer then shows the
  // text as data of an event it cannot describe.
  const std::wstring wideSource = Wide(source);
  UniqueEventSource log(RegisterEventSourceW(nullptr, wideSource.c_str()));
  if (!log) {
    const DWORD code = GetLastError();
    return Fail(SystemError(Format("open event source %s", source), code));
  }
  std::wstring wide = Wide(text);
  Shorten(wide);
  const wchar_t* strings[] = {wide.c_str()};
  if (!ReportEventW(log.get(), Win32Type(type), 0, messageId, nullptr, 1, 0,
                    strings, nullptr)) {
    const DWORD code = GetLastError();
    return Fail(
        SystemError(Format("write event %d", uint64_t{messageId}), code));
  }
  return {};
}

Result<std::string> FormatEventText(std::string_view messageFile,
                                    uint32_t messageId,
                                    std::string_view text) {
  // Loaded as data, as the Event Viewer does: nothing of it runs.
  UniqueModule module(LoadLibraryExW(
      Wide(messageFile).c_str(), nullptr,
      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (!module) {
    const DWORD code = GetLastError();
    return Fail(SystemError(Format("load message file %s", messageFile), code));
  }
  const std::wstring wide = Wide(text);
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(wide.c_str())};
  wchar_t* formatted = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
          FORMAT_MESSAGE_ARGUMENT_ARRAY,
      module.get(), messageId, 0, reinterpret_cast<wchar_t*>(&formatted), 0,
      reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  if (n == 0) {
    const DWORD code = GetLastError();
    return Fail(SystemError(
        Format("format message %d of %s", uint64_t{messageId}, messageFile),
        code));
  }
  UniqueLocalMemory owned(formatted);
  return Narrow(std::wstring_view(formatted, n));
}

}  // namespace stelvik::platform
