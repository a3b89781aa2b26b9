// The folder window's PowerShell script. It shows the shell's own folder
// dialog (IFileDialog in folder mode) owned by the browser window the owner
// pressed Browse in, switches that window back on as soon as the dialog
// exists (an owner left disabled freezes when the dialog's process is
// killed), centres the dialog on it and puts it in front.
//
// Its input comes from the environment only (CORVEL_PICK_TITLE,
// CORVEL_PICK_START, CORVEL_PICK_PARENT), never from its own text, so nothing
// a request sends becomes code. The chosen folder is written to standard
// output as UTF-8 without a line break; nothing means cancelled. A failure
// ends the script with exit status 1 and its message, as plain UTF-8 text, on
// standard error.
#include <string_view>

#include "common/base64.h"
#include "common/windows_text.h"
#include "platform/windows/shell_windows.h"

namespace platform::windows {
namespace {

// The trap turns any uncaught error into its message on standard error and exit status 1. Pick
// asks the shell dialog for folders on the file system only, and opens it at CORVEL_PICK_START
// when that parses, silently ignoring a start folder it cannot use. CORVEL_PICK_PARENT is read as
// an integer window handle and kept only if it names a visible window of at least 400 by 300;
// otherwise a hidden topmost Form owns the dialog and the primary screen's working area is the
// area to centre on. The Cancelled result gives an empty string, any other failure throws.
constexpr std::string_view kScript = R"PS(
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
function Write-Bytes($stream, [string]$text) {
  $bytes = [System.Text.Encoding]::UTF8.GetBytes($text)
  $stream.Write($bytes, 0, $bytes.Length)
  $stream.Flush()
}
trap {
  Write-Bytes ([Console]::OpenStandardError()) ($_.Exception.Message + "`n")
  exit 1
}
try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch { }
Add-Type -ReferencedAssemblies System.Windows.Forms, System.Drawing -TypeDefinition @'
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Windows.Forms;

public static class CorvelFolderPicker {
  [ComImport, Guid("DC1C5A9C-E88A-4DDE-A5A1-60F82A20AEF7")]
  private class FileOpenDialog {}

  [ComImport, Guid("42F85136-DB7E-439C-85F1-E4075D135FC8"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
  private interface IFileDialog {
    [PreserveSig] int Show(IntPtr parent);
    void SetFileTypes(uint count, IntPtr filters);
    void SetFileTypeIndex(uint index);
    void GetFileTypeIndex(out uint index);
    void Advise(IntPtr events, out uint cookie);
    void Unadvise(uint cookie);
    void SetOptions(uint options);
    void GetOptions(out uint options);
    void SetDefaultFolder(IShellItem folder);
    void SetFolder(IShellItem folder);
    void GetFolder(out IShellItem folder);
    void GetCurrentSelection(out IShellItem item);
    void SetFileName([MarshalAs(UnmanagedType.LPWStr)] string name);
    void GetFileName([MarshalAs(UnmanagedType.LPWStr)] out string name);
    void SetTitle([MarshalAs(UnmanagedType.LPWStr)] string title);
    void SetOkButtonLabel([MarshalAs(UnmanagedType.LPWStr)] string label);
    void SetFileNameLabel([MarshalAs(UnmanagedType.LPWStr)] string label);
    void GetResult(out IShellItem item);
  }

  [ComImport, Guid("43826D1E-E718-42EE-BC55-A1E261C37BFE"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
  private interface IShellItem {
    void BindToHandler(IntPtr bindContext, ref Guid handler, ref Guid iid, out IntPtr result);
    void GetParent(out IShellItem parent);
    void GetDisplayName(uint kind, [MarshalAs(UnmanagedType.LPWStr)] out string name);
    void GetAttributes(uint mask, out uint attributes);
    void Compare(IShellItem other, uint hint, out int order);
  }

  [StructLayout(LayoutKind.Sequential)]
  private struct RECT { public int Left, Top, Right, Bottom; }

  private delegate bool EnumWindowsProc(IntPtr window, IntPtr data);

  [DllImport("shell32.dll", CharSet = CharSet.Unicode, PreserveSig = false)]
  private static extern void SHCreateItemFromParsingName(string path, IntPtr bindContext,
      [MarshalAs(UnmanagedType.LPStruct)] Guid iid, out IShellItem item);
  [DllImport("user32.dll")] private static extern bool GetWindowRect(IntPtr window, out RECT rect);
  [DllImport("user32.dll")] private static extern bool EnumWindows(EnumWindowsProc callback, IntPtr data);
  [DllImport("user32.dll")] private static extern uint GetWindowThreadProcessId(IntPtr window, out uint process);
  [DllImport("user32.dll", EntryPoint = "GetClassNameW", CharSet = CharSet.Unicode, ExactSpelling = true)]
  private static extern int GetClassNameW(IntPtr window, StringBuilder name, int size);
  [DllImport("user32.dll")] private static extern bool IsWindowVisible(IntPtr window);
  [DllImport("user32.dll")] private static extern bool IsWindow(IntPtr window);
  [DllImport("user32.dll")] private static extern bool SetWindowPos(IntPtr window, IntPtr after, int x, int y,
      int width, int height, uint flags);
  [DllImport("user32.dll")] private static extern bool SetForegroundWindow(IntPtr window);
  [DllImport("user32.dll")] private static extern bool EnableWindow(IntPtr window, bool enable);

  private const uint PickFolders = 0x20;
  private const uint ForceFileSystem = 0x40;
  private const int Cancelled = unchecked((int)0x800704C7);
  private const uint FileSystemPath = 0x80058000;

  public static string Pick(string title, string start) {
    IFileDialog dialog = (IFileDialog)new FileOpenDialog();
    uint options;
    dialog.GetOptions(out options);
    dialog.SetOptions(options | PickFolders | ForceFileSystem);
    dialog.SetTitle(title);
    dialog.SetOkButtonLabel("Link this folder");
    if (!String.IsNullOrEmpty(start)) {
      try {
        IShellItem folder;
        SHCreateItemFromParsingName(start, IntPtr.Zero, typeof(IShellItem).GUID, out folder);
        dialog.SetFolder(folder);
      } catch (Exception) {
      }
    }

    long parentValue;
    if (!Int64.TryParse(Environment.GetEnvironmentVariable("CORVEL_PICK_PARENT"), out parentValue)) parentValue = 0;
    IntPtr parent = new IntPtr(parentValue);
    RECT area = new RECT();
    bool usable = parent != IntPtr.Zero && IsWindow(parent) && IsWindowVisible(parent) &&
        GetWindowRect(parent, out area) && area.Right - area.Left >= 400 && area.Bottom - area.Top >= 300;
    if (!usable) {
      parent = IntPtr.Zero;
      System.Drawing.Rectangle work = Screen.PrimaryScreen.WorkingArea;
      area.Left = work.Left;
      area.Top = work.Top;
      area.Right = work.Right;
      area.Bottom = work.Bottom;
    }

    IntPtr owner = parent;
    RECT centre = area;
    Thread settle = new Thread(delegate () { Settle(owner, centre); });
    settle.IsBackground = true;
    settle.Start();

    int result;
    if (parent != IntPtr.Zero) {
      try {
        result = dialog.Show(parent);
      } finally {
        EnableWindow(parent, true);
      }
    } else {
      using (Form form = new Form()) {
        form.TopMost = true;
        form.ShowInTaskbar = false;
        result = dialog.Show(form.Handle);
      }
    }
    if (result == Cancelled) return "";
    if (result != 0) Marshal.ThrowExceptionForHR(result);
    IShellItem chosen;
    dialog.GetResult(out chosen);
    string path;
    chosen.GetDisplayName(FileSystemPath, out path);
    return path;
  }

  private static void Settle(IntPtr parent, RECT area) {
    uint self = (uint)System.Diagnostics.Process.GetCurrentProcess().Id;
    for (int attempt = 0; attempt < 200; attempt++) {
      Thread.Sleep(25);
      IntPtr found = IntPtr.Zero;
      EnumWindows(delegate (IntPtr window, IntPtr data) {
        uint process;
        GetWindowThreadProcessId(window, out process);
        if (process != self || !IsWindowVisible(window)) return true;
        StringBuilder name = new StringBuilder(64);
        GetClassNameW(window, name, 64);
        if (name.ToString() != "#32770") return true;
        found = window;
        return false;
      }, IntPtr.Zero);
      if (found == IntPtr.Zero) continue;
      if (parent != IntPtr.Zero) EnableWindow(parent, true);
      RECT box;
      if (GetWindowRect(found, out box)) {
        int width = box.Right - box.Left;
        int height = box.Bottom - box.Top;
        int x = area.Left + ((area.Right - area.Left) - width) / 2;
        int y = area.Top + ((area.Bottom - area.Top) - height) / 2;
        SetWindowPos(found, IntPtr.Zero, x, y, 0, 0, 0x0001 | 0x0040);
      }
      SetForegroundWindow(found);
      return;
    }
    if (parent != IntPtr.Zero) EnableWindow(parent, true);
  }
}
'@
Write-Bytes ([Console]::OpenStandardOutput()) ([CorvelFolderPicker]::Pick($env:CORVEL_PICK_TITLE, $env:CORVEL_PICK_START))
)PS";

}  // namespace

// The view is over a string literal, so it stays valid for the whole run of the program.
std::string_view folderPickerScript() { return kScript; }

// The result is an argument list, not one command line: program name first, then each argument as
// its own element.
std::vector<std::string> folderPickerCommand() {
  // PowerShell's -EncodedCommand takes Base64 of UTF-16 little-endian text, so the script is first
  // turned into UTF-16 code units.
  const std::wstring utf16 = corvel::win::widen(kScript);
  std::string bytes;
  // Each UTF-16 unit becomes exactly two bytes.
  bytes.reserve(utf16.size() * 2);
  // Low byte first, then high byte: 'A' (0x0041) becomes the bytes 0x41, 0x00, and a unit of
  // 0x00E9 becomes 0xE9, 0x00.
  for (wchar_t c : utf16) {
    bytes += static_cast<char>(static_cast<unsigned>(c) & 0xFF);
    bytes += static_cast<char>((static_cast<unsigned>(c) >> 8) & 0xFF);
  }
  // Because the script travels as Base64, its quotes, here-strings and line breaks need no quoting
  // on the command line. -STA runs it in a single-threaded apartment, which the COM file dialog
  // and Windows Forms require. -NoProfile keeps profile scripts from running first,
  // -NonInteractive keeps PowerShell from prompting, and -ExecutionPolicy Bypass keeps the
  // machine's script policy from refusing the command. The CORVEL_PICK_* variables must be in the
  // environment of the process this list starts.
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy", "Bypass",
          "-EncodedCommand", corvel::base64StdEncode(bytes)};
}

}  // namespace platform::windows
