; The Windows installer of Lumora Corvel, built by scripts/make_installer.sh
; with makensis (NSIS 3.08). Defines given by that script:
;   VERSION       the program's version, three dotted numbers
;   CORVEL_EXE    corvel.exe to ship
;   ORT_DLL       onnxruntime.dll to ship (its digest checked by the script)
;   LICENCES      a folder of licence texts to ship
;   ICON          the program's icon (the installer's and the uninstaller's)
;   OUTFILE       the installer to write
;   FAST_COMPRESSION  optional: zlib instead of lzma (the tests' installers)
;   SIGN_COMMAND  optional: a command that signs the file named by %1 in
;                 place; the uninstaller is signed with it before it is packed
;
; Switches: /S or /VERYSILENT (no window), /SUPPRESSMSGBOXES (no message
; box; its default answer is taken), /NOOPEN (the node is started without
; opening the dashboard), /CURRENTUSER (install for this user even when run
; as administrator). The uninstaller takes /S or /VERYSILENT too; a silent
; uninstall keeps the models and settings.
;
; Where it installs: an update goes where the installed copy is (the Apps
; entry of this user, else the one of the computer). A new install goes to
; Program Files when run elevated, else to %LOCALAPPDATA%\Programs\Lumora
; Corvel for this user alone, without administrator rights.

Unicode true
Target amd64-unicode
ManifestSupportedOS Win10
ManifestDPIAware true
RequestExecutionLevel user
; A release is packed small (lzma); the tests' installers are packed fast.
!ifdef FAST_COMPRESSION
  SetCompressor zlib
!else
  SetCompressor /SOLID lzma
!endif
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!ifndef VERSION | CORVEL_EXE | ORT_DLL | LICENCES | ICON | OUTFILE
  !error "VERSION, CORVEL_EXE, ORT_DLL, LICENCES, ICON and OUTFILE must be defined"
!endif

!define PRODUCT "Lumora Corvel"
!define PUBLISHER "Lumora"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\LumoraCorvel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SESSION_CLASS "LumoraCorvelSession"
!define FIREWALL_RULE "Lumora Corvel"
; How long a running node is given to stop (it saves and answers its work
; within 5 s of being asked), in steps of a quarter second.
!define STOP_STEPS 80
!define VCREDIST_URL "https://aka.ms/vs/17/release/vc_redist.x64.exe"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) ${PUBLISHER}"

!ifdef SIGN_COMMAND
  !uninstfinalize '${SIGN_COMMAND}' = 0
!endif

Page directory
Page instfiles
UninstPage instfiles

Var PerMachine     ; 1: Program Files and HKLM, else this user's
Var NoOpen         ; 1: /NOOPEN
Var QuietBoxes     ; 1: /SUPPRESSMSGBOXES or silent: boxes take their default

; A message to the owner: a box unless boxes are suppressed, and always the
; installer's details.
!macro Tell text
  DetailPrint "${text}"
  ${If} $QuietBoxes == 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "${text}" /SD IDOK
  ${Else}
    MessageBox MB_OK|MB_ICONEXCLAMATION "${text}"
  ${EndIf}
!macroend

; Asks every running node on this desktop to stop (its hidden session window
; gets WM_CLOSE, which it takes as a clean stop) and waits, bounded, until
; none is left and the program file can be written. $R9 is "stopped" or
; "running".
!macro StopNode un
Function ${un}StopNode
  StrCpy $R9 "stopped"
  StrCpy $R8 0
  ${Do}
    FindWindow $R7 "${SESSION_CLASS}"
    ${If} $R7 == 0
      ; Gone from this desktop; on Windows an executable still mapped by
      ; a process (another desktop's) cannot be opened for writing.
      ${IfNot} ${FileExists} "$INSTDIR\corvel.exe"
        ${Break}
      ${EndIf}
      ClearErrors
      FileOpen $R6 "$INSTDIR\corvel.exe" a
      ${IfNot} ${Errors}
        FileClose $R6
        ${Break}
      ${EndIf}
    ${Else}
      ${If} $R8 == 0
        DetailPrint "Stopping the running ${PRODUCT}..."
      ${EndIf}
      SendMessage $R7 ${WM_CLOSE} 0 0 /TIMEOUT=2000
    ${EndIf}
    IntOp $R8 $R8 + 1
    ${If} $R8 > ${STOP_STEPS}
      StrCpy $R9 "running"
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
FunctionEnd
!macroend
!insertmacro StopNode ""
!insertmacro StopNode "un."

; Per-machine or per-user: the shell folders, the registry root and the
; registry view follow.
!macro UseContext
  SetRegView 64
  ${If} $PerMachine == 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
!macroend

Function .onInit
  SetRegView 64
  ${GetParameters} $R0
  StrCpy $QuietBoxes 0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ${If} ${Silent}
    StrCpy $QuietBoxes 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SUPPRESSMSGBOXES" $R1
  ${IfNot} ${Errors}
    StrCpy $QuietBoxes 1
  ${EndIf}
  StrCpy $NoOpen 0
  ClearErrors
  ${GetOptions} $R0 "/NOOPEN" $R1
  ${IfNot} ${Errors}
    StrCpy $NoOpen 1
  ${EndIf}

  ; Administrator rights in effect (an elevated token), not merely a member
  ; of the administrators' group.
  UserInfo::GetAccountType
  Pop $R2
  ; Where this user's copy and the computer's copy are installed, if they are.
  ReadRegStr $R3 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $R4 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ClearErrors
  ${GetOptions} $R0 "/CURRENTUSER" $R1
  ${If} ${Errors}
    ${If} $R3 != ""
      StrCpy $PerMachine 0
    ${ElseIf} $R4 != ""
      StrCpy $PerMachine 1
    ${ElseIf} $R2 == "Admin"
      StrCpy $PerMachine 1
    ${Else}
      StrCpy $PerMachine 0
    ${EndIf}
  ${Else}
    StrCpy $PerMachine 0
  ${EndIf}
  ${If} $PerMachine == 1
  ${AndIf} $R2 != "Admin"
    !insertmacro Tell "${PRODUCT} is installed for all users of this computer. Run this installer as administrator to update it."
    SetErrorLevel 5
    Quit
  ${EndIf}
  !insertmacro UseContext

  ; /D= on the command line sets $INSTDIR already.
  ${If} $INSTDIR == ""
    ${If} $PerMachine == 1
      StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
      ${If} $R4 != ""
        StrCpy $INSTDIR $R4
      ${EndIf}
    ${Else}
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT}"
      ${If} $R3 != ""
        StrCpy $INSTDIR $R3
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Install"
  Call StopNode
  ${If} $R9 != "stopped"
    !insertmacro Tell "${PRODUCT} is still running and did not stop within 20 seconds. Quit it from its tray icon, then run this installer again. Nothing was changed."
    SetErrorLevel 3
    Abort
  ${EndIf}
  ; The runtime library of the node still running elsewhere would be held
  ; open too: nothing is replaced while either file is in use.
  ${If} ${FileExists} "$INSTDIR\runtime\onnxruntime.dll"
    ClearErrors
    FileOpen $R6 "$INSTDIR\runtime\onnxruntime.dll" a
    ${If} ${Errors}
      !insertmacro Tell "$INSTDIR\runtime\onnxruntime.dll is in use by another program. Close it, then run this installer again. Nothing was changed."
      SetErrorLevel 3
      Abort
    ${EndIf}
    FileClose $R6
  ${EndIf}

  SetOverwrite on
  SetOutPath "$INSTDIR"
  File "/oname=corvel.exe" "${CORVEL_EXE}"
  SetOutPath "$INSTDIR\runtime"
  File "/oname=onnxruntime.dll" "${ORT_DLL}"
  SetOutPath "$INSTDIR\licences"
  File "${LICENCES}\*.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\unins000.exe"

  ${If} $PerMachine == 1
    StrCpy $R0 HKLM
  ${Else}
    StrCpy $R0 HKCU
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $R1 $R2 $R3
  ${If} $PerMachine == 1
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\corvel.exe,0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\unins000.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\unins000.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $R1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ; The relay and the dashboard answer other computers of a private
    ; network (the owner's Lumora page on another PC).
    nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
    Pop $R5
    nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\corvel.exe" enable=yes profile=private'
    Pop $R5
    ${If} $R5 != 0
      DetailPrint "The firewall rule could not be added (netsh: $R5)."
    ${EndIf}
  ${Else}
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\corvel.exe,0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\unins000.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\unins000.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $R1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${EndIf}
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\corvel.exe" "" "$INSTDIR\corvel.exe" 0

  ; onnxruntime.dll needs the Visual C++ runtime, which Windows does not
  ; always have.
  ${IfNot} ${FileExists} "$WINDIR\System32\vcruntime140.dll"
  ${OrIfNot} ${FileExists} "$WINDIR\System32\vcruntime140_1.dll"
  ${OrIfNot} ${FileExists} "$WINDIR\System32\msvcp140.dll"
    !insertmacro Tell "${PRODUCT} needs the Microsoft Visual C++ Redistributable for Visual Studio 2015-2022 (x64) to read pages, and this computer does not have it. Download it from ${VCREDIST_URL} (Microsoft's own address), install it, then start ${PRODUCT} again."
  ${EndIf}

  ; The node again, as the owner: an elevated installer starts it through
  ; Explorer, so that it does not run with administrator rights.
  ${If} $PerMachine == 1
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\corvel.exe"'
  ${ElseIf} $NoOpen == 1
    Exec '"$INSTDIR\corvel.exe"'
  ${Else}
    Exec '"$INSTDIR\corvel.exe" --open'
  ${EndIf}
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  StrCpy $QuietBoxes 0
  ${If} ${Silent}
    StrCpy $QuietBoxes 1
  ${EndIf}
  SetRegView 64
  ReadRegStr $R4 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  StrCpy $PerMachine 0
  ${If} $R4 == $INSTDIR
    StrCpy $PerMachine 1
  ${EndIf}
  MessageBox MB_YESNO|MB_ICONQUESTION "Remove ${PRODUCT} from this computer?" /SD IDYES IDYES +2
  Abort
  !insertmacro UseContext
FunctionEnd

Section "Uninstall"
  Call un.StopNode
  ${If} $R9 != "stopped"
    !insertmacro Tell "${PRODUCT} is still running and did not stop within 20 seconds. Quit it from its tray icon, then remove it again. Nothing was removed."
    SetErrorLevel 3
    Abort
  ${EndIf}
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ${If} $PerMachine == 1
    nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
    Pop $R5
  ${EndIf}

  Delete "$INSTDIR\corvel.exe"
  Delete "$INSTDIR\runtime\onnxruntime.dll"
  RMDir "$INSTDIR\runtime"
  Delete "$INSTDIR\licences\*.txt"
  RMDir "$INSTDIR\licences"
  Delete "$INSTDIR\unins000.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ${If} $PerMachine == 1
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${Else}
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}

  ; The models and settings are this user's, whichever way it was installed.
  SetShellVarContext current
  ${If} ${FileExists} "$LOCALAPPDATA\${PRODUCT}\*.*"
    MessageBox MB_YESNO|MB_ICONQUESTION "Keep your models and settings ($LOCALAPPDATA\${PRODUCT})? Choose No to delete them too." /SD IDYES IDYES keep
    RMDir /r "$LOCALAPPDATA\${PRODUCT}"
    keep:
  ${EndIf}
SectionEnd
