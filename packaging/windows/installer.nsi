; The Windows installer of the Duskvale launcher, built by make-installer (which defines VERSION,
; VERSION_QUAD, STAGE, OUTFILE and, for signed builds, SIGN).
;
;   setup.exe                                 install, asking for the folder
;   setup.exe /S [/D=FOLDER]                  install silently
;   setup.exe /S /UPDATE /PID=N /D=FOLDER     the launcher's own update: wait for process N (the
;                                             old launcher) to end, replace it, start the new one;
;                                             on failure the old launcher stays in place and is
;                                             started, and the reason is written to
;                                             %LOCALAPPDATA%\duskvale-launcher\update-failed.log
;   uninstall.exe [/S] [/PURGE]               remove the launcher; /PURGE ticks the box that
;                                             removes the game and the player's files too
;
; Per user, without administrator rights. The game (games\duskvale) and the player's files stay
; unless the player ticks the box in the uninstaller. A folder outside the user's profile gets an
; access list of its own (the user, the system and administrators), since the one it would inherit
; from a drive's root lets every account of the computer change the launcher and the game.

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
; The downloaded updates (the launcher's private cache folder); an update's failure is logged there.
!define UPDATE_CACHE "$LOCALAPPDATA\duskvale-launcher"
!define UPDATE_LOG "update-failed.log"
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
Var Failure
!include "${STAGE}\vars.nsh"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_TEXT_TOP "The launcher is removed. Tick the box to remove the game files (games\duskvale), your launcher settings and logs, and downloaded launcher updates as well."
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

; ---- the update mode: nothing a player would see goes to the screen, so a failure is written to
; a log, and the folder always keeps a working launcher.

; Appends "date time: $Failure" to the log beside the update cache.
Function LogUpdateFailure
  CreateDirectory "${UPDATE_CACHE}"
  ClearErrors
  FileOpen $R9 "${UPDATE_CACHE}\${UPDATE_LOG}" a
  ${IfNot} ${Errors}
    FileSeek $R9 0 END $R8
    ${If} $R8 == 0
      FileWriteUTF16LE /BOM $R9 ""
    ${EndIf}
    ${GetTime} "" "L" $R0 $R1 $R2 $R3 $R4 $R5 $R6
    FileWriteUTF16LE $R9 "$R2-$R1-$R0 $R4:$R5:$R6 update to ${VERSION} in $INSTDIR: $Failure$\r$\n"
    FileClose $R9
  ${EndIf}
FunctionEnd

; Moves an installed file aside (NAME.old) before its replacement is written; a running program's
; file can be renamed, and Windows holds the file of a process that has just ended for a moment.
!macro MoveAside NAME FLAG
  StrCpy $3 0
  ${Do}
    ${IfNot} ${FileExists} "$INSTDIR\${NAME}"
      ${Break}
    ${EndIf}
    Delete "$INSTDIR\${NAME}.old"
    ClearErrors
    Rename "$INSTDIR\${NAME}" "$INSTDIR\${NAME}.old"
    ${IfNot} ${Errors}
      StrCpy ${FLAG} 1
      ${Break}
    ${EndIf}
    IntOp $3 $3 + 1
    ${If} $3 > 100
      StrCpy $Failure "the launcher file $INSTDIR\${NAME} stays in use; nothing was replaced"
      Call UpdateFailed
    ${EndIf}
    Sleep 100
  ${Loop}
!macroend

; Puts a file moved aside back in place of whatever the update wrote.
!macro RestoreOld NAME FLAG
  ${If} ${FLAG} == 1
    Delete "$INSTDIR\${NAME}"
    Rename "$INSTDIR\${NAME}.old" "$INSTDIR\${NAME}"
  ${EndIf}
!macroend

; Logs $Failure, restores the launcher that was installed and starts it (or, when none is left,
; says so in a message box: the update is silent, so the box is shown through the system), and
; ends with status 2.
Function UpdateFailed
  Call LogUpdateFailure
  !include "${STAGE}\restore.nsh"
  ${If} ${FileExists} "$INSTDIR\${PROGRAM}"
    Exec '"$INSTDIR\${PROGRAM}"'
  ${Else}
    System::Call 'user32::MessageBoxW(p 0, w "The launcher update failed and no launcher is left in $INSTDIR. Install the launcher again. What went wrong is in ${UPDATE_CACHE}\${UPDATE_LOG}.", w "${PRODUCT}", i 0x10) i'
  ${EndIf}
  SetErrorLevel 2
  Quit
FunctionEnd

; Waits until the old launcher has ended.
Function WaitForOldLauncher
  IntOp $0 $WaitPid + 0
  ; SYNCHRONIZE access is all waiting needs.
  System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r0) p .r1'
  ${If} $1 P<> 0
    System::Call 'kernel32::WaitForSingleObject(p r1, i ${WAIT_MS}) i .r2'
    System::Call 'kernel32::CloseHandle(p r1)'
    ${If} $2 <> 0
      StrCpy $Failure "the old launcher (process $WaitPid) did not end; nothing was replaced"
      Call UpdateFailed
    ${EndIf}
  ${EndIf}
FunctionEnd

; ---- the folder's access list

; Outside the user's profile the folder would inherit the list of the folder above, on a drive's
; root "Authenticated Users: Modify": any account could then replace the launcher, its DLLs or
; game.exe, which the launcher may start with administrator rights. There it gets a protected list
; that admits the user, the system and the administrators only, handed down to everything inside.
; Inside the profile the inherited list already admits only them.
Function ProtectFolder
  StrLen $0 "$PROFILE\"
  StrCpy $1 "$INSTDIR\" $0
  ${If} $1 == "$PROFILE\"  ; compared ignoring case
    Return
  ${EndIf}
  ; The user's SID as text, from the process token (TOKEN_QUERY, TokenUser).
  System::Call 'kernel32::GetCurrentProcess() p .r0'
  System::Call 'advapi32::OpenProcessToken(p r0, i 8, *p .r1) i .r2'
  ${If} $2 == 0
    DetailPrint "The access list of $INSTDIR could not be set (no process token)."
    Return
  ${EndIf}
  System::Call 'advapi32::GetTokenInformation(p r1, i 1, p 0, i 0, *i .r3)'
  System::Alloc $3
  Pop $4
  System::Call 'advapi32::GetTokenInformation(p r1, i 1, p r4, i r3, *i .r3) i .r2'
  System::Call 'kernel32::CloseHandle(p r1)'
  StrCpy $6 ""
  ${If} $2 <> 0
    System::Call '*$4(p .r5)'
    System::Call 'advapi32::ConvertSidToStringSidW(p r5, *p .r7) i .r2'
    ${If} $2 <> 0
      System::Call '*$7(&w${NSIS_MAX_STRLEN} .r6)'
      System::Call 'kernel32::LocalFree(p r7)'
    ${EndIf}
  ${EndIf}
  System::Free $4
  ${If} $6 == ""
    DetailPrint "The access list of $INSTDIR could not be set (the user is unknown)."
    Return
  ${EndIf}
  ; Full control, inherited by folders and files: SYSTEM, Administrators, the user.
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;$6)", i 1, *p .r0, p 0) i .r2'
  ${If} $2 == 0
    DetailPrint "The access list of $INSTDIR could not be made."
    Return
  ${EndIf}
  System::Call 'advapi32::GetSecurityDescriptorDacl(p r0, *i .r1, *p .r3, *i .r4) i .r2'
  ; SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION
  System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 0x80000004, p 0, p 0, p r3, p 0) i .r5'
  System::Call 'kernel32::LocalFree(p r0)'
  ${If} $5 <> 0
    DetailPrint "The access list of $INSTDIR could not be set (error $5)."
  ${EndIf}
FunctionEnd

Section "Launcher" SecLauncher
  SectionIn RO
  ${If} $UpdateMode == 1
    Call WaitForOldLauncher
    ; The installed files move aside first, so a failure can put them back.
    !include "${STAGE}\aside.nsh"
  ${EndIf}

  SetOutPath "$INSTDIR"
  ${If} $UpdateMode == 0
    Call ProtectFolder
  ${EndIf}
  ${If} $UpdateMode == 1
    ; A file that cannot be written is skipped with the error flag set and the update undone,
    ; instead of a dialog that a silent update never shows. (The same data is stored once.)
    SetOverwrite try
    ClearErrors
    !include "${STAGE}\files.nsh"
    ${If} ${Errors}
      StrCpy $Failure "the new launcher files could not be written"
      Call UpdateFailed
    ${EndIf}
  ${Else}
    SetOverwrite on
    !include "${STAGE}\files.nsh"
  ${EndIf}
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
    !include "${STAGE}\dropold.nsh"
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
  ; The downloaded launcher updates and their log.
  RMDir /r "${UPDATE_CACHE}"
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
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecPlayerFiles} "Also removes games\duskvale, your launcher settings and logs, and downloaded launcher updates."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
