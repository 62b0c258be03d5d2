; The Windows installer of the Duskvale launcher, built by make-installer (which defines VERSION,
; VERSION_QUAD, STAGE, OUTFILE and, for signed builds, SIGN).
;
;   setup.exe                                 install, asking for the folder
;   setup.exe /S [/D=FOLDER]                  install silently
;   setup.exe /S /UPDATE /PID=N /D=FOLDER     the launcher's own update: wait for process N (the
;                                             old launcher) to end, replace it, start the new one
;   uninstall.exe [/S] [/PURGE]               remove the launcher; /PURGE ticks the box that
;                                             removes the game and the player's files too
;
; Per user, without administrator rights. The game (games\duskvale) and the player's files stay
; unless the player ticks the box in the uninstaller.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT "Duskvale Launcher"
!define PROGRAM "duskvale-launcher.exe"
!define APP_ID "com.duskvale.launcher"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Duskvale"
; How long an update waits for the old launcher to end.
!define WAIT_MS 120000

!ifdef SIGN
  ; The installer and the uninstaller it writes are signed once NSIS has written them.
  !finalize '${SIGN} "%1"' = 0
  !uninstfinalize '${SIGN} "%1"' = 0
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Duskvale"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey "CompanyName" "Duskvale"
VIAddVersionKey "LegalCopyright" "Duskvale"

Var UpdateMode
Var WaitPid

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_TEXT_TOP "The launcher is removed. Tick the box to remove the game files (games\duskvale) and your launcher settings and logs as well."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  StrCpy $UpdateMode 0
  StrCpy $WaitPid ""
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/UPDATE" $R1
  ${IfNot} ${Errors}
    StrCpy $UpdateMode 1
    ClearErrors
    ${GetOptions} $R0 "/PID=" $WaitPid
    ${If} ${Errors}
    ${OrIf} $WaitPid == ""
      ; Without the process to wait for, files of a running launcher could be half replaced.
      Abort
    ${EndIf}
    ; The update only ever runs silently.
    SetSilent silent
  ${EndIf}
FunctionEnd

; Waits until the old launcher has ended and its program can be replaced.
Function WaitForOldLauncher
  IntOp $0 $WaitPid + 0
  ; SYNCHRONIZE access is all waiting needs.
  System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r0) p .r1'
  ${If} $1 P<> 0
    System::Call 'kernel32::WaitForSingleObject(p r1, i ${WAIT_MS}) i .r2'
    System::Call 'kernel32::CloseHandle(p r1)'
    ${If} $2 <> 0
      DetailPrint "The old launcher (process $WaitPid) did not end; nothing was replaced."
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
  ; Windows keeps a program's file locked a moment after its process ends.
  StrCpy $3 0
  ${Do}
    ClearErrors
    ${IfNot} ${FileExists} "$INSTDIR\${PROGRAM}"
      ${Break}
    ${EndIf}
    Delete "$INSTDIR\${PROGRAM}"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $3 $3 + 1
    ${If} $3 > 100
      DetailPrint "The launcher program $INSTDIR\${PROGRAM} stays in use; nothing was replaced."
      SetErrorLevel 2
      Quit
    ${EndIf}
    Sleep 100
  ${Loop}
FunctionEnd

Section "Launcher" SecLauncher
  SectionIn RO
  ${If} $UpdateMode == 1
    Call WaitForOldLauncher
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  !include "${STAGE}\files.nsh"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Duskvale"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\${PROGRAM}$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/M=*.exe /S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ${If} $UpdateMode == 1
    ; An update keeps the player's shortcuts as they are, and starts the new launcher.
    Exec '"$INSTDIR\${PROGRAM}"'
  ${Else}
    CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0
    CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0
  ${EndIf}
SectionEnd

Section "un.Launcher" UnSecLauncher
  SectionIn RO
  !include "${STAGE}\unfiles.nsh"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Game files and your settings" UnSecPlayerFiles
  RMDir /r "$INSTDIR\games\duskvale"
  RMDir "$INSTDIR\games"
  RMDir /r "$APPDATA\${APP_ID}"
  RMDir /r "$LOCALAPPDATA\${APP_ID}"
SectionEnd

Section "-un.Folder"
  ; Only when nothing else is left in it: the game folder stays unless it was removed above.
  RMDir "$INSTDIR"
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${UnSecPlayerFiles} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecPlayerFiles} "Also removes games\duskvale and your launcher settings and logs."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
