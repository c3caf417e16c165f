; The installer of route-gateway for 64-bit Windows, made by scripts/build-windows.sh:
;   makensis -DVERSION=1.0.0 -DSTAGE=<directory with route-gateway.exe and README.txt>
;            -DOUTFILE=<installer.exe> installer.nsi
;
; It installs for the user who runs it, without administrator rights, into
; %LOCALAPPDATA%\Programs\route-gateway, with a Start-menu entry that starts the gateway in
; %LOCALAPPDATA%\route-gateway (its log and cookie file are kept there), an optional start
; at log-in (the user's Run key) and an entry in the user's installed programs.
;   setup.exe /S              silent, without the start at log-in
;   setup.exe /S /AUTOSTART   silent, with it
;   uninstall.exe /S          silent; keeps the log and the cookie file, which an
;                             uninstall with its window asks about
; 64-bit like the executable, so that it needs no 32-bit subsystem (WOW64), which the
; 64-bit Wine that tests it here does not have.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestSupportedOS Win10
SetCompressor /SOLID lzma

!include FileFunc.nsh
!include LogicLib.nsh
!include MUI2.nsh
!include Sections.nsh

!define PRODUCT "route-gateway"
!define EXE "${PRODUCT}.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Where the gateway runs: its working directory holds logs\route.log and .cookie.json.
!define DATA_DIR "$LOCALAPPDATA\${PRODUCT}"

; The executable's version resource must name the version this installer is made for.
!getdllversion "${STAGE}\${EXE}" EXE_VERSION_
!if "${EXE_VERSION_1}.${EXE_VERSION_2}.${EXE_VERSION_3}" != "${VERSION}"
  !error "${EXE} carries version ${EXE_VERSION_1}.${EXE_VERSION_2}.${EXE_VERSION_3}, not ${VERSION}"
!endif

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} ${VERSION} installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright 2026-2027 route-gateway maintainers"

Section "${PRODUCT}" SecGateway
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}\${EXE}"
  File "${STAGE}\README.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; A shortcut starts its program in $OUTDIR.
  CreateDirectory "${DATA_DIR}"
  SetOutPath "${DATA_DIR}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "" "" SW_SHOWNORMAL "" \
    "Local HTTP and WebSocket gateway"
  SetOutPath "$INSTDIR"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; A program started from the Run key gets no working directory of its own: "start /d"
; gives it the data directory, minimised, and the console of cmd closes at once.
Section /o "Start when I log in" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" \
    '"$SYSDIR\cmd.exe" /c start "${PRODUCT}" /min /d "${DATA_DIR}" "$INSTDIR\${EXE}"'
SectionEnd

; Installed again without the choice, the start at log-in goes.
Section "-Start at log-in not chosen"
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ${EndIf}
SectionEnd

; Installed again, the choice made before stands; /AUTOSTART makes it.
Function .onInit
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/AUTOSTART" $2
  ${If} $0 != ""
  ${OrIfNot} ${Errors}
    !insertmacro SelectSection ${SecAutostart}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; A gateway still running holds its executable.
  retry:
  ClearErrors
  Delete "$INSTDIR\${EXE}"
  ${If} ${Errors}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} is still running. Close its window, then retry." /SD IDCANCEL IDRETRY retry
    Abort "${PRODUCT} is still running."
  ${EndIf}
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The log and the cookie file (the back end's session) belong to the user: asked about,
  ; and kept by a silent uninstall. The directory goes when nothing else is in it.
  RMDir "${DATA_DIR}"
  ${If} ${FileExists} "${DATA_DIR}\*.*"
    MessageBox MB_YESNO|MB_ICONQUESTION \
      "Delete the cookie file and the log of ${PRODUCT} in ${DATA_DIR} too?" /SD IDNO IDNO keep
    Delete "${DATA_DIR}\.cookie.json"
    Delete "${DATA_DIR}\.cookie.json.tmp-*"
    Delete "${DATA_DIR}\logs\route.log"
    RMDir "${DATA_DIR}\logs"
    RMDir "${DATA_DIR}"
    keep:
  ${EndIf}
SectionEnd
