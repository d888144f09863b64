; The installer of the Windows station (Setup.exe), made by scripts/build-windows:
;   makensis -INPUTCHARSET UTF8 -DDIST=<dist folder> -DVERSION_FILE=<setup_version.nsh>
;            -DICON=<app_icon.ico> -DOUT_FILE=<Setup.exe> [-DFAST_COMPRESSION] brisquel.nsi
; (FAST_COMPRESSION: zlib instead of solid LZMA, a larger file made in seconds, for tests)
;
; It installs for the current user only (no administrator prompt, so that the station's
; own update runs silently) into %LOCALAPPDATA%\Programs\Brisquel, with shortcuts in the
; Start menu and on the desktop and an entry in Apps & features. Installing over an
; earlier version replaces its program files in place. The uninstaller removes the
; program files, shortcuts and the entry; photos (Pictures\Brisquel), the roster and the
; settings (%APPDATA%\Brisquel) stay.
;
; Command line (as the station's update step starts it):
;   /SILENT             no window at all (/S too)
;   /CLOSEAPPLICATIONS  a running station is closed before the files are replaced, and
;                       the station is started again once the installation is done
;                       (/NORESTART: not started again)
;   /D=<folder>         another installation folder (last, as NSIS wants it)
; Exit codes: 0 installed; 2 cancelled; 3 the Visual C++ run-time is missing;
; 4 a running station could not be closed.
Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
!ifdef FAST_COMPRESSION
SetCompressor zlib
!else
SetCompressor /SOLID lzma
!endif

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"
!include "${VERSION_FILE}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Brisquel"
; The class of Vostrinel.exe's main window (host/windows/win32_window.cpp).
!define STATION_WINDOW_CLASS "BRISQUEL_VOSTRINEL_WINDOW"
; The lock a running station holds open (per user, in its application data folder).
!define STATION_LOCK "$APPDATA\Brisquel\Brisquel\station.lock"
!define VC_RUNTIME_KEY "SOFTWARE\Microsoft\VisualStudio\14.0\VC\Runtimes\x64"
!define VC_RUNTIME_URL "https://aka.ms/vs/17/release/vc_redist.x64.exe"

Name "${BRISQUEL_PRODUCT}"
Caption "${BRISQUEL_PRODUCT} ${BRISQUEL_VERSION} 安装程序"
UninstallCaption "卸载 ${BRISQUEL_PRODUCT}"
BrandingText "${BRISQUEL_PRODUCT} ${BRISQUEL_VERSION}（构建 ${BRISQUEL_BUILD}）"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\Brisquel"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${BRISQUEL_VERSION_QUAD}"
VIFileVersion "${BRISQUEL_VERSION_QUAD}"
VIAddVersionKey /LANG=2052 "ProductName" "${BRISQUEL_PRODUCT}"
VIAddVersionKey /LANG=2052 "CompanyName" "${BRISQUEL_COMPANY}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${BRISQUEL_COPYRIGHT}"
VIAddVersionKey /LANG=2052 "FileDescription" "${BRISQUEL_PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${BRISQUEL_VERSION_TEXT}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${BRISQUEL_VERSION_TEXT}"
VIAddVersionKey /LANG=2052 "OriginalFilename" "Brisquel-Setup.exe"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\Vostrinel.exe"
!define MUI_FINISHPAGE_RUN_TEXT "运行 ${BRISQUEL_PRODUCT}"
!define MUI_UNCONFIRMPAGE_TEXT_TOP "将从电脑上删除 ${BRISQUEL_PRODUCT} 的程序文件和快捷方式。已拍的照片、学生名单和设置会保留。"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

Var CloseApplications
Var RestartStation

; SILENT_OPTIONS: /SILENT (as the station's update step passes it) means what NSIS's own
; /S means.
!macro SILENT_OPTIONS
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/SILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
!macroend

; CLOSE_STATION: closes a running station (its window gets WM_CLOSE, as its close button
; sends) and waits until it has ended (its lock file is free) and its program files can
; be replaced: at most 30 s. $R9 is 1 when it could not be closed.
!macro CLOSE_STATION un
Function ${un}CloseStation
  StrCpy $R9 0
  StrCpy $R8 0
  StrCpy $R7 0
  ${Do}
    FindWindow $0 "${STATION_WINDOW_CLASS}"
    ${If} $0 <> 0
      StrCpy $R7 0
      SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
    ${Else}
      ; No window: the files must also be free (a closing station still holds them).
      StrCpy $R6 1
      ${If} ${FileExists} "$INSTDIR\data\app.dll"
        ClearErrors
        FileOpen $1 "$INSTDIR\data\app.dll" a
        ${If} ${Errors}
          StrCpy $R6 0
        ${Else}
          FileClose $1
        ${EndIf}
      ${EndIf}
      ; The station's lock stays open in its process until that has ended.
      ${If} ${FileExists} "${STATION_LOCK}"
        ClearErrors
        FileOpen $1 "${STATION_LOCK}" a
        ${If} ${Errors}
          StrCpy $R6 0
        ${Else}
          FileClose $1
        ${EndIf}
      ${EndIf}
      ${If} $R6 == 1
        IntOp $R7 $R7 + 1
        ; Free twice in a row, half a second apart: the process is gone.
        ${If} $R7 >= 2
          Return
        ${EndIf}
      ${EndIf}
    ${EndIf}
    Sleep 250
    IntOp $R8 $R8 + 1
  ${LoopUntil} $R8 >= 120
  StrCpy $R9 1
FunctionEnd
!macroend
!insertmacro CLOSE_STATION ""
!insertmacro CLOSE_STATION "un."

; The Visual C++ 2015-2022 run-time (x64) that onnxruntime.dll needs: its registry entry,
; or its DLLs in the system folder. Without it the installation stops here.
Function CheckVcRuntime
  SetRegView 64
  ReadRegDWORD $0 HKLM "${VC_RUNTIME_KEY}" "Installed"
  SetRegView lastused
  ${If} $0 == 1
    Return
  ${EndIf}
  ${If} ${FileExists} "$SYSDIR\msvcp140.dll"
  ${AndIf} ${FileExists} "$SYSDIR\vcruntime140.dll"
  ${AndIf} ${FileExists} "$SYSDIR\vcruntime140_1.dll"
    Return
  ${EndIf}
  MessageBox MB_OK|MB_ICONSTOP "${BRISQUEL_PRODUCT} 需要 Microsoft Visual C++ 2015-2022 运行库（x64），这台电脑上还没有安装。$\r$\n$\r$\n请先安装微软的“Microsoft Visual C++ Redistributable for Visual Studio 2015-2022 (x64)”（文件名 vc_redist.x64.exe），可从微软官方网站下载：$\r$\n${VC_RUNTIME_URL}$\r$\n$\r$\n安装完成后，再运行本安装程序。" /SD IDOK
  SetErrorLevel 3
  Quit
FunctionEnd

Function .onInit
  SetShellVarContext current
  !insertmacro SILENT_OPTIONS
  StrCpy $CloseApplications 0
  StrCpy $RestartStation 0
  ClearErrors
  ${GetOptions} $R0 "/CLOSEAPPLICATIONS" $R1
  ${IfNot} ${Errors}
    StrCpy $CloseApplications 1
    StrCpy $RestartStation 1
    ClearErrors
    ${GetOptions} $R0 "/NORESTART" $R1
    ${IfNot} ${Errors}
      StrCpy $RestartStation 0
    ${EndIf}
  ${EndIf}
  Call CheckVcRuntime
FunctionEnd

Section "Brisquel" SectionProgram
  SectionIn RO
  ; A running station holds its files: closed first (asked for when installing by hand).
  FindWindow $0 "${STATION_WINDOW_CLASS}"
  ${If} $0 <> 0
  ${AndIf} $CloseApplications != 1
    MessageBox MB_OKCANCEL|MB_ICONINFORMATION "${BRISQUEL_PRODUCT} 正在运行。点“确定”关闭它并继续安装。" /SD IDOK IDOK close
    SetErrorLevel 2
    Quit
  close:
  ${EndIf}
  Call CloseStation
  ${If} $R9 == 1
    MessageBox MB_OK|MB_ICONSTOP "${BRISQUEL_PRODUCT} 仍在运行，无法更新它的文件。请关闭它后再运行本安装程序。" /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}

  ; The program files of an earlier version go first: no stale library stays behind.
  RMDir /r "$INSTDIR\data"
  Delete "$INSTDIR\Vostrinel.exe"
  Delete "$INSTDIR\qt.conf"
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File /r "${DIST}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${BRISQUEL_PRODUCT}.lnk" "$INSTDIR\Vostrinel.exe" "" "$INSTDIR\Vostrinel.exe" 0
  CreateShortCut "$DESKTOP\${BRISQUEL_PRODUCT}.lnk" "$INSTDIR\Vostrinel.exe" "" "$INSTDIR\Vostrinel.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${BRISQUEL_PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${BRISQUEL_VERSION_TEXT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${BRISQUEL_COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Vostrinel.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ${If} $RestartStation == 1
    Exec '"$INSTDIR\Vostrinel.exe"'
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
  !insertmacro SILENT_OPTIONS
FunctionEnd

Section "Uninstall"
  Call un.CloseStation
  ${If} $R9 == 1
    MessageBox MB_OK|MB_ICONSTOP "${BRISQUEL_PRODUCT} 仍在运行，无法卸载。请关闭它后再试。" /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}
  Delete "$SMPROGRAMS\${BRISQUEL_PRODUCT}.lnk"
  Delete "$DESKTOP\${BRISQUEL_PRODUCT}.lnk"
  ; Only the program's own files: photos, roster and settings live elsewhere and stay.
  RMDir /r "$INSTDIR\data"
  Delete "$INSTDIR\Vostrinel.exe"
  Delete "$INSTDIR\qt.conf"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
