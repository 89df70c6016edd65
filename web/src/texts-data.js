// Generated from the text catalogue; built texts are added in texts.js.
export const data = {
 "app": {
  "name": "brindlex",
  "version": "Version"
 },
 "nav": {
  "label": "Main",
  "devices": "Devices",
  "transfers": "Transfers",
  "clipboard": "Clipboard",
  "relays": "Relays",
  "settings": "Settings"
 },
 "pages": {
  "later": "This page is not available in this version yet."
 },
 "me": {
  "thisDevice": "This device"
 },
 "engine": {
  "syncing": "Syncing",
  "embedded": "Engine runs inside this app",
  "attached": "Engine runs in the background service",
  "starting": "Starting…",
  "startingDetail": "Looking for the engine",
  "reconnecting": "Not connected",
  "reconnectingDetail": "Waiting for the background service",
  "failed": "Not running",
  "failedDetail": "The engine is not available",
  "attention": "Needs attention"
 },
 "devices": {
  "title": "Devices",
  "engineMissing": "The engine is not connected in this build.",
  "listLabel": "Your devices",
  "relayConnected": "Relay connected",
  "relayDisconnected": "Relay disconnected",
  "relayNone": "No relay",
  "summaryNone": "No devices paired",
  "emptyTitle": "No device is paired yet",
  "emptyText": "Pair a device to send files and share clipboard text between them. Both devices need brindlex.",
  "emptyHint": "On the other device, open brindlex, choose **Pair device**, then **Enter code**.",
  "termsBefore": "By using brindlex you accept the ",
  "termsLink": "terms of use",
  "termsAfter": ".",
  "online": "Online",
  "offline": "Offline",
  "connecting": "Connecting…",
  "direct": "Direct connection",
  "viaRelay": "Via relay",
  "needsRepair": "Needs to be paired again",
  "today": "today",
  "yesterday": "yesterday",
  "notTrusted": "Not trusted",
  "clipboardOn": "Clipboard on",
  "filesAuto": "Files: automatic",
  "filesDeny": "Files: rejected",
  "filesOnly": "Files only",
  "sendOnly": "Clipboard: send only",
  "receiveOnly": "Clipboard: receive only",
  "platform": {
   "macos": "macOS",
   "windows": "Windows",
   "linux": "Linux",
   "android": "Android",
   "ios": "iOS",
   "web": "Web",
   "androidtv": "Android TV"
  }
 },
 "thisDevice": {
  "title": "Settings",
  "subtitle": "These settings apply to this device only and are not shared with your other devices.",
  "deviceCard": "This device",
  "deviceName": "Device name",
  "resetCard": "Reset this device",
  "resetBody": "Erases this device’s identity and every pairing so that it starts over. You see what it erases before anything happens.",
  "resetButton": "Reset this device",
  "resetChecking": "Checking what a reset would do…",
  "resetAttached": "This app is connected to the background service, which owns the device. To reset the device, stop the service with `brindlex daemon stop`, then run `brindlex reset`.",
  "incomingCard": "Incoming files",
  "incomingDir": "Save accepted files to",
  "browse": "Browse…",
  "incomingHint": "You can pick another folder for each file when you accept it.",
  "incomingFixed": "Fixed by a command-line option while brindlex runs this way. Start it without the option to change this.",
  "keepFree": "Always keep free space",
  "keepFreeHint": "Downloads pause before they fill the disk below this.",
  "incomingFailed": "The setting could not be changed.",
  "deviceNameSave": "Save",
  "deviceNameHint": "Other devices see this name. Up to 64 bytes.",
  "deviceNameFailed": "The name could not be saved.",
  "deviceNameTooLong": "The name is longer than 64 bytes.",
  "fingerprint": "Fingerprint",
  "fingerprintHint": "Optional check: it must match what the other device shows for this one.",
  "listening": "Listening on",
  "engineCard": "Engine",
  "clipboard": "Clipboard",
  "clipboardAttached": "Watched by the service, not by this app.",
  "clipboardEmbedded": "Watched by this app.",
  "clipboardEmbeddedNone": "Not available in this session.",
  "clipboardEventDriven": "Event-driven",
  "clipboardPolling": "Polling",
  "clipboardNone": "Unavailable",
  "startHere": "Start the engine in this app",
  "startHereHint": "Possible once the service has stopped.",
  "startHereButton": "Start",
  "startHereLocked": "The service still holds this device’s data. Try again when it has stopped.",
  "startHereFailed": "The engine could not be started here.",
  "startupCard": "Startup and tray",
  "autostart": "Start brindlex when I sign in",
  "autostartHint": "Starts hidden in the tray. Off by default.",
  "autostartFailed": "The setting could not be changed.",
  "autostartNeedsApproval": "Allow brindlex under Login Items in System Settings, then switch this on again.",
  "closing": "Closing the window",
  "closingHint": "brindlex keeps syncing from the tray. Use Quit to stop it.",
  "quit": "Quit brindlex",
  "aboutCard": "About",
  "version": "Version",
  "engineKind": "Engine",
  "engineInside": "Inside this app",
  "engineService": "Background service",
  "language": "Language",
  "languageValue": "English",
  "updates": "Updates",
  "updatesValue": "brindlex can tell you when a new version exists (Settings → Updates). It never installs anything.",
  "updatesValueWindows": "brindlex can tell you when a new version exists (Settings → Updates). It installs one only when you press “Restart to update”.",
  "updatesPrivacy": "Privacy",
  "support": "Support",
  "supportText": "Something does not work? Write to",
  "supportReport": "Report a problem",
  "telemetry": "Telemetry",
  "telemetryValue": "None",
  "uninstall": "Uninstalling",
  "uninstallValue": "Uninstalling keeps this device’s identity and data. To remove the device completely, use “Reset this device” first."
 },
 "update": {
  "card": "Updates",
  "switchLabel": "Check for new versions",
  "checkNow": "Check now",
  "checkNowHint": "Sends one request now.",
  "neverChecked": "Never checked",
  "checking": "Checking…",
  "openDownload": "Open download page",
  "failed": "Could not check. Nothing was changed.",
  "noInformation": "There is no release information yet.",
  "notNow": "Not now",
  "offerTitle": "brindlex was updated.",
  "turnOn": "Turn on",
  "changeFailed": "The setting could not be changed.",
  "openFailed": "The page could not be opened. You can type the address into your browser.",
  "install": {
   "restart": "Restart to update",
   "restarting": "Restarting to update…",
   "restartingHint": "brindlex closes now. If the installer cannot start, this window stays open.",
   "tryAgain": "Try again",
   "cardReadyHint": "brindlex closes, installs it and starts again. Nothing is installed until you press the button.",
   "bannerReadyHint": "brindlex closes, installs it and starts again.",
   "busyHint": "brindlex does not interrupt transfers. Try again when transfers are done.",
   "installFailed": "Could not start the installer.",
   "installFailedDetail": " brindlex was not changed and keeps running.",
   "rolledBackDetail": " The previous version runs again.",
   "nothingChanged": " Nothing was changed.",
   "versionFailed": "The update did not match the announced version and was not used.",
   "tooLarge": "The download was larger than expected and was stopped.",
   "applyFailed": "The update could not be started. Nothing was changed."
  }
 },
 "banner": {
  "attached": "Connected to the brindlex background service.",
  "attachedDetail": "Closing this window leaves it running.",
  "reconnecting": "Lost the connection to the background service.",
  "reconnectingHint": "brindlex keeps trying. It will not start a second engine on its own, because the service may come back any moment.",
  "retryNow": "Retry now",
  "noTray": {
   "title": "brindlex has no tray icon on this system.",
   "detail": " Closing this window quits brindlex and stops syncing.",
   "detailAttached": " Closing this window quits brindlex. The background service keeps running.",
   "hint": "To keep syncing, leave the window open or minimise it."
  },
  "keyStore": {
   "windows": {
    "title": "Windows secure storage is not answering.",
    "detail": " brindlex cannot read or save its keys until it does.",
    "hint": "Check that the Credential Manager service is running. This message disappears when it responds."
   },
   "macos": {
    "title": "The macOS keychain is not answering.",
    "detail": " brindlex cannot read or save its keys until it does.",
    "hint": "Check that the keychain is unlocked and Keychain Access is not waiting for you. This message disappears when it responds."
   },
   "other": {
    "title": "The system key store is not answering.",
    "detail": " brindlex cannot read or save its keys until it does.",
    "hint": "Check that the secret service of your desktop session is running and unlocked. This message disappears when it responds."
   }
  },
  "storageFailure": {
   "title": "brindlex could not write its data.",
   "detail": " Changes may be lost until it can.",
   "hint": "Check that the disk is not full or read-only. This message disappears when writing works again."
  },
  "clipboardBackendFailed": {
   "title": "The clipboard component stopped.",
   "detail": " Clipboard sync is paused.",
   "hint": "Restart brindlex."
  }
 },
 "full": {
  "stateLocked": {
   "title": "Another brindlex process is using this device’s data",
   "body": "Only one can run at a time. Close the other one, for example a command-line session, then try again.",
   "button": "Try again"
  },
  "ipcVersion": {
   "title": "Update the app or the background service",
   "body": "This app and the background service do not understand each other, so they cannot work together. Update the one that is older."
  },
  "alreadyRunning": {
   "title": "brindlex is already running",
   "body": "Another brindlex window owns this device’s data. Use that one, or quit it and try again.",
   "button": "Try again"
  },
  "endpointNotOwned": {
   "title": "brindlex could not verify the running service",
   "body": "Something is listening where the brindlex service should be, but it is not owned by the current user, so this app will not talk to it. Check which program created it, then try again.",
   "button": "Try again"
  },
  "engineUnavailable": {
   "title": "brindlex cannot reach its engine",
   "body": "The place where the engine listens for this app cannot be used. Try again; if it keeps happening, restart your session.",
   "button": "Try again"
  },
  "configInvalid": {
   "title": "The brindlex settings file is not valid",
   "body": "brindlex did not start. Fix or remove the file named below, then try again. The message never shows a value from it.",
   "button": "Try again"
  },
  "keyStoreUnreachable": {
   "title": "brindlex could not open its keys",
   "body": "The system key store did not answer, so brindlex did not start. Check that it is running and unlocked, then try again.",
   "noAnswer": "The system key store did not answer in time, so brindlex did not start. It may be waiting for a password in another window: once you answer it there, Try again goes on.",
   "prompting": "The system key store is waiting for a password in another window, so brindlex did not start. Once you answer it there, Try again goes on.",
   "answered": "The system key store’s password window was answered or closed, so brindlex did not start yet. Try again goes on now.",
   "keyFileBeside": "A key file (keys.cbor) lies beside this device’s data, so this device may keep its keys there. To use it, add the line `key_store = \"file\"` to the settings file (config.toml), then try again.",
   "button": "Try again",
   "keyFile": "This device has no data yet, so brindlex can keep its keys in a private file in its data folder instead, readable only by you. The settings file then names the key file, and brindlex keeps using it.",
   "useKeyFile": "Keep the keys in a private file",
   "keyFileFailed": "The settings file could not be changed, so brindlex still uses the system key store."
  },
  "storageFailure": {
   "title": "brindlex could not open its data",
   "body": "Its data folder could not be read or written, so brindlex did not start. Check the disk and the permissions of the folder, then try again.",
   "diskFull": "The disk that holds this device’s data is full, so brindlex did not start. Free some space on it, then try again.",
   "button": "Try again"
  },
  "code": "Error code",
  "starting": {
   "title": "Starting brindlex…",
   "body": "Looking for a running engine."
  }
 },
 "recovery": {
  "cause": {
   "entryMissing": {
    "title": "brindlex cannot find this device’s keys",
    "body": "This device’s data is still there, but a key that belongs to it is missing from the key store. If you can restore it, for example from a backup, do that and try again. Otherwise you can start over.",
    "bodyRefused": "This device’s data is still there, but a key that belongs to it is missing from the key store. If you can restore it, for example from a backup, do that and try again."
   },
   "stateKeyMismatch": {
    "title": "This device’s data does not match its key",
    "body": "The data belongs to another device or to another key, so brindlex cannot open it. Restore the matching data or key and try again, or start over.",
    "bodyRefused": "The data belongs to another device or to another key, so brindlex cannot open it. Restore the matching data or key and try again."
   },
   "entryMalformed": {
    "title": "brindlex cannot read this device’s keys",
    "body": "A key or the key file is damaged. Repair it and try again, or start over.",
    "bodyRefused": "A key or the key file is damaged. Repair it and try again."
   },
   "stateDamaged": {
    "title": "This device’s data is damaged",
    "body": "brindlex cannot read its database. Restore a copy and try again, or start over.",
    "bodyRefused": "brindlex cannot read its database. Restore a copy and try again."
   },
   "foreignState": {
    "title": "A data file is not a brindlex file",
    "body": "The file where brindlex keeps this device’s data is something else, so brindlex did not touch it. Move the file away, then try again. Nothing was changed."
   },
   "keyFileTooOpen": {
    "title": "The key file can be read by other users",
    "body": "brindlex keeps its keys in a file that other users of this computer could read, so it did not start. Make the file readable by you only, then try again."
   },
   "keyFileNotSelected": {
    "title": "brindlex found a key file but is using the system key store",
    "body": "This device may keep its keys in a key file, and this app was not told to use it. Nothing was changed. Starting over is not offered, because it could erase the wrong identity."
   },
   "newerState": {
    "title": "Update brindlex",
    "body": "This device’s data was written by a newer version of brindlex. Update the app. Nothing was changed."
   }
  },
  "refusal": {
   "keyStoreUnreachable": "The key store did not answer, so brindlex cannot tell what starting over would erase. Check that it is running and unlocked, then try again.",
   "foreignDatabase": "A data file is not a brindlex file, so starting over is not offered. Move the file away, then try again. Nothing was changed.",
   "identityNotUsable": "The identity cannot be read, so it cannot be kept. Nothing was changed.",
   "keyFileNextToOsStore": "A key file was found next to the system key store, so this device may keep its keys in a file that this app was not told to use. Starting over is not offered, because it could erase the wrong identity. Nothing was changed.",
   "osEntriesWithoutState": "The system key store holds keys, but this device has no data folder to match them. This may be the wrong folder, and the keys are shared by every folder of your user. Starting over is not offered. Nothing was changed."
  },
  "cli": {
   "label": "In a terminal",
   "reset": "To erase a device on purpose, run `brindlex reset --keystore file` for a device that keeps its keys in a key file, or `brindlex reset --keystore os` for the system key store."
  },
  "checking": "Checking what starting over would do…",
  "unchecked": "brindlex could not check whether starting over is possible, so it is not offered.",
  "tryAgain": "Try again",
  "resetFull": "Reset this device",
  "resetKeep": "Keep this device’s identity and start over",
  "actionsLabel": "What you can do",
  "undo": "Starting over cannot be undone. You will see what it erases before anything happens."
 },
 "reset": {
  "close": "Close",
  "cancel": "Cancel",
  "loading": "Checking this device…",
  "full": {
   "title": "Reset this device",
   "heading": "Reset this device?",
   "lead": "Please read what this does.",
   "effects": [
    {
     "icon": "identity",
     "title": "This device gets a new identity.",
     "text": "Its identity and every pairing are erased and cannot be restored."
    },
    {
     "icon": "folder",
     "title": "Files you received stay where they are.",
     "text": "Only unfinished downloads are removed."
    },
    {
     "icon": "relay",
     "title": "Relays and settings go back to their defaults.",
     "text": "Relay tokens must be entered again. The device name and the settings are reset."
    },
    {
     "icon": "devices",
     "title": "Your other devices keep listing this device.",
     "text": "Until you revoke its old entry on each of them, they keep trying to reach it. Then pair this device again like a new one."
    },
    {
     "icon": "shield",
     "title": "A reset does not make a lost or compromised device safe.",
     "text": "Only revoking it on your other devices does."
    }
   ],
   "confirm": "Reset this device"
  },
  "keep": {
   "title": "Keep identity and start over",
   "heading": "Keep this device’s identity and start over?",
   "lead": "Please read what this does.",
   "effects": [
    {
     "icon": "identity",
     "title": "The identity and the fingerprint are kept.",
     "text": "Your other devices still trust this device."
    },
    {
     "icon": "erase",
     "title": "Everything else is erased.",
     "text": "The pairings, the relays with their tokens, the settings (the device name included) and unfinished transfers are erased. Files you received stay where they are. This cannot be undone."
    },
    {
     "icon": "devices",
     "title": "Your other devices see it as needing to be paired again.",
     "text": "They update their entry when you pair again."
    },
    {
     "icon": "shield",
     "title": "This is a repair, not a security measure.",
     "text": "It does not make a lost or compromised device safe. Only revoking it on your other devices does."
    }
   ],
   "confirm": "Keep identity and start over"
  },
  "thisDevice": "This device",
  "deviceName": "Name",
  "fingerprint": "Fingerprint",
  "fingerprintNone": "Not available",
  "pairedLabel": "Paired devices",
  "pairedNone": "No paired devices.",
  "pairedUnreadable": "The list of paired devices cannot be read, because this device’s data is damaged.",
  "peerRevoked": "Revoked",
  "peerNeedsRepair": "Needs to be paired again",
  "unfinishedUnreadable": "Unfinished transfers cannot be counted.",
  "osShared": "The entries of the system key store are shared by every data folder of your user.",
  "osOtherDirectory": "This data does not match the entries in the system key store, which may belong to another data folder of your user. Starting over would erase those entries.",
  "keyFile": "A key file (keys.cbor) next to the system key store would be removed too.",
  "keyFileIdentity": "The identity in it has the fingerprint",
  "onlyDefaultFolder": "Because the data cannot be read, only the default incoming folder is searched for unfinished downloads.",
  "refused": "Starting over is not possible right now.",
  "unavailable": "Starting over is not possible right now. Nothing was changed.",
  "failedTitle": "The reset did not finish.",
  "failedUnchanged": "Nothing was changed.",
  "failedChanged": "The reset stopped part-way. brindlex will not start until it has been run again.",
  "working": "Resetting…",
  "tryAgain": "Try again",
  "quit": "Quit",
  "code": "Error code"
 },
 "resetDone": {
  "full": {
   "title": "This device was reset.",
   "detail": " It has a new identity. Pair it with your other devices again, and revoke its old entry on each of them."
  },
  "keep": {
   "title": "This device was reset.",
   "detail": " It keeps its identity, but its pairings are gone. Pair it with your other devices again; they still trust it and update their entry when you do."
  },
  "nothing": " There was nothing left to remove.",
  "left": "These unfinished downloads could not be removed:",
  "onlyDefault": "Because this device’s data could not be read, only the default incoming folder was searched for unfinished downloads.",
  "keptDamaged": "The damaged data file was not deleted. It was moved aside and kept as:",
  "dismiss": "Dismiss"
 },
 "pairing": {
  "title": "Pair a device",
  "pairDevice": "Pair device",
  "mode": {
   "label": "Pairing mode",
   "show": "Show code",
   "enter": "Enter code"
  },
  "cancel": "Cancel",
  "close": "Close",
  "invite": {
   "title": "Pair a new device",
   "body": "On the other device, open brindlex, choose **Pair device**, then **Enter code**.",
   "qrLabel": "QR code for the pairing link",
   "scan": "Scan it on the other device, or copy the link.",
   "scanOnly": "Scan it on the other device.",
   "oneUse": "One use only",
   "timeLeft": "Time left",
   "relay": "Also pair through a relay",
   "relayHint": "Lets the other device reach you when you are not on the same network.",
   "relayNone": "No relay is set up yet, so this code works on the same network only. Add one on the Relays page.",
   "copy": "Copy link",
   "copied": "Copied",
   "copyFailed": "The link could not be copied.",
   "replaced": "The previous code was replaced. Only this code works now.",
   "starting": "Preparing a code…",
   "failedTitle": "A code could not be shown",
   "failedBody": "Nothing was paired. Try again.",
   "again": "Show a new code",
   "slotHint": {
    "keyRefused": "Your relay key was refused. Renew it under Relays.",
    "relayDown": "The relay cannot be reached. The code may not work yet."
   }
  },
  "join": {
   "title": "Join another device",
   "body": "On the other device, choose **Pair device** and keep its code on screen. Paste its link here.",
   "label": "Pairing link",
   "placeholder": "Paste the pairing link",
   "show": "Show link",
   "hide": "Hide link",
   "hint": "The link works once. brindlex clears this field when you press Connect and never saves the link.",
   "notLink": "That doesn’t look like a pairing link. No connection was made.",
   "notLinkHint": "Copy the whole link from the other device’s Show code screen and paste it again. The field is cleared after every attempt.",
   "failed": "The link could not be used. No connection was made.",
   "next": "What happens next",
   "steps": [
    {
     "title": "The two devices connect",
     "text": "Directly if they can, otherwise through a relay."
    },
    {
     "title": "Both screens show six digits",
     "text": "They are made from the connection itself, so they only match if nobody is in between."
    },
    {
     "title": "You compare them and confirm",
     "text": "Nothing is trusted until both of you have confirmed."
    }
   ],
   "connect": "Connect"
  },
  "progress": {
   "dialingTitle": "Connecting to the other device",
   "dialingBody": "brindlex is looking for the other device. This can take a little while.",
   "dialingStep": "Reaching the other device",
   "dialingStepText": "Directly if possible, otherwise through a relay.",
   "title": "Securing the connection",
   "body": "The two devices are checking each other. This usually takes a few seconds, then six digits appear for you to compare.",
   "label": "Pairing progress",
   "steps": {
    "reached": "Reached the other device",
    "reachedText": "The code was accepted.",
    "securing": "Securing the connection",
    "securingText": "Both devices prove they hold the same code.",
    "compare": "Compare the digits",
    "compareText": "You decide whether to trust the other device."
   },
   "done": "Done",
   "working": "Working…",
   "next": "Next",
   "noCancelTitle": "Cancel isn’t available from here on.",
   "noCancelText": " The pairing now ends when you decide on the digits, if something fails, or when time runs out."
  },
  "sas": {
   "encrypted": "Encrypted connection open",
   "title": "Do the digits match?",
   "look": "Look at the screen of **{name}**. If it shows the same six digits, confirm.",
   "warn": "Confirm only if **every digit** is the same. If they differ, someone may be interfering. Choose **Digits do not match**.",
   "other": "The other device",
   "name": "Name",
   "chosenBy": "(chosen by that device)",
   "fingerprint": "Fingerprint",
   "never": "Waiting never confirms anything",
   "leftLabel": "Approximate time left",
   "match": "Digits match",
   "noMatch": "Digits do not match",
   "cancel": "Cancel pairing"
  },
  "waiting": {
   "title": "Waiting for {name}",
   "body": "You confirmed the digits. The pairing finishes when **{name}** confirms them too.",
   "confirmed": "You confirmed these digits",
   "noCancelTitle": "You can’t cancel after confirming.",
   "noCancelText": " If {name} doesn’t confirm in time, the pairing stops by itself and nothing is added."
  },
  "done": {
   "title": "Paired with {name}",
   "body": "Choose what this device may do. You can change it later on the device’s page.",
   "permissions": "Permissions",
   "files": "Files it sends to you",
   "filesHint": "Nothing is written to disk before you accept.",
   "ask": "Ask me",
   "auto": "Accept automatically",
   "deny": "Reject",
   "send": "Send my clipboard to {name}",
   "sendHint": "Text you copy here appears on that device.",
   "receive": "Receive its clipboard",
   "receiveHint": "Off until you turn it on. Text it sends would be copied to your clipboard here.",
   "complete": "Pairing is complete. This device now trusts {name}. If you ever want to stop, open the device and choose **Revoke**.",
   "button": "Done",
   "ownQuestion": "One question left: what is this device to you?",
   "ownTitle": "My own device",
   "ownBody": "Clipboard text goes both ways. Files from {name} are accepted automatically.",
   "ownBodyFilesOnly": "Files only. Files from {name} are accepted automatically.",
   "ownHint": "Choose this only for a device that is yours. You can change it any time under Devices.",
   "tvKind": "This device is a TV.",
   "tvWarning": "A TV is often shared. What you send to it appears on a screen that others can see, so this box is off. Tick it only for a TV that nobody else uses.",
   "ownOff": "Not chosen: files from this device ask you first and the clipboard stays as it is.",
   "different": "Set up differently…",
   "saveFailed": "The permissions could not be saved. They stay as they were; change them on the device’s page."
  },
  "wait": {
   "lookingForDevice": "Looking for the other device…",
   "gettingKey": "Getting an access key…",
   "securing": "Securing the connection…",
   "waitingForOther": "Waiting for the other device…",
   "savingPermissions": "Saving the permissions…"
  },
  "ending": {
   "expiredInvite": {
    "title": "This code has expired",
    "box": "Expired",
    "boxText": "The old code no longer works on any device.",
    "caption": "Showing a new code replaces this one.",
    "clockLabel": "Code expired",
    "newCode": "Show a new code"
   },
   "replaced": {
    "title": "This code was replaced",
    "body": "Another window or command showed a new code or cancelled this one. Nothing was paired.",
    "box": "Replaced",
    "boxText": "This code no longer works on any device.",
    "clockLabel": "Code replaced"
   },
   "joinExpired": {
    "title": "No device answered",
    "body": "Nothing that accepts this code could be reached. The code may have expired, or the other device is not reachable.",
    "check": "Things to check",
    "first": {
     "title": "The other device still shows its code"
    },
    "rest": [
     {
      "title": "Both devices are online",
      "text": "If you are not on the same network, the other device needs “Also pair through a relay” turned on."
     },
     {
      "title": "You pasted the newest link",
      "text": "A link stops working as soon as the other device shows a new code."
     }
    ],
    "again": "Enter code again",
    "byClass": {
     "notFound": "The other device is not waiting for you. Is brindlex still open there?",
     "relayDown": "The relay cannot be reached.",
     "interrupted": "The connection was interrupted. Show a new code on the other device and try again."
    }
   },
   "consumed": {
    "title": "This code was already used",
    "body": "A pairing code works once. This one was used or cancelled, so it can’t be tried again, not even after restarting brindlex.",
    "todo": "What to do",
    "joinerSteps": [
     {
      "title": "Show a new code on the other device",
      "text": "Choose **Pair device**, then **Show code**."
     },
     {
      "title": "Paste the new link here",
      "text": "An attempt that fails after the devices connected always uses up its code."
     }
    ],
    "inviterSteps": [
     {
      "title": "Show a new code",
      "text": "The code from this attempt can’t be used again."
     },
     {
      "title": "Let the other device enter it",
      "text": "Choose **Enter code** there and paste the new link."
     }
    ],
    "newJoin": "Enter a new code"
   },
   "inProgress": {
    "title": "A pairing is in progress",
    "body": "A device is already pairing with this one. Finish it, or wait until it ends, before showing a new code.",
    "label": "Pairing in progress",
    "code": "E_POLICY_DENIED",
    "waitingForYou": "Waiting for you to compare the digits",
    "needsYou": "Needs you",
    "securing": "Securing the connection",
    "waitingForOther": "Waiting for the other device",
    "unknownDevice": "Another device",
    "show": "Show it"
   },
   "rejectedByYou": {
    "title": "You stopped the pairing",
    "body": "You rejected the digits, so no device was added.",
    "next": "What next",
    "really": {
     "title": "If the digits really were different",
     "text": "Someone may be interfering with the connection. Try again later, on a network you trust."
    },
    "wrong": {
     "title": "If you pressed the wrong button",
     "text": "Show a new code and start again. The old code can’t be used a second time."
    }
   },
   "rejectedByPeer": {
    "title": "{name} rejected the digits",
    "titleUnknown": "The other device rejected the digits",
    "body": "Someone on that device chose “Digits do not match” or cancelled at the digits. No device was added.",
    "next": "What next",
    "really": {
     "title": "If their digits were different",
     "text": "Someone may be interfering with the connection. Try again later, on a network you trust."
    },
    "wrong": {
     "title": "If they pressed the wrong button",
     "text": "Ask them what their screen showed, then start again with a new code. The old code can’t be used a second time."
    }
   },
   "timeout": {
    "title": "Pairing timed out",
    "body": "The devices didn’t finish pairing in time, or the connection ended unexpectedly. No device was added.",
    "good": "Good to know",
    "decide": {
     "text": "After the digits appear, both of you compare and confirm. Waiting never confirms anything."
    },
    "over": {
     "title": "Start over with a new code",
     "text": "A code that already connected once can’t be used again. Show a new one on the other device."
    }
   },
   "proofInvalid": {
    "title": "The code didn’t check out",
    "body": "The other device refused this link because the code in it didn’t match. The link may have been cut off or changed on the way. No device was added.",
    "todo": "What to do",
    "steps": [
     {
      "title": "Show a new code on the other device",
      "text": "Choose **Pair device**, then **Show code**. This code can’t be tried again."
     },
     {
      "title": "Copy the whole link",
      "text": "Paste it exactly as shown, without anything added before or after it."
     }
    ],
    "newJoin": "Enter a new code"
   },
   "commitMismatch": {
    "title": "The security check failed",
    "body": "The digits could not be created safely, so brindlex stopped the pairing. No device was added.",
    "bannerTitle": "This should not happen in normal use.",
    "bannerText": " It can mean that someone is interfering with the connection, or that one of the apps is faulty.",
    "todo": "What to do",
    "steps": [
     {
      "title": "Try again later, on a network you trust",
      "text": "Then show a new code. The old one can’t be used again."
     },
     {
      "title": "Check both versions",
      "text": "Make sure both devices run the current version of brindlex."
     }
    ]
   },
   "storageFailure": {
    "title": "Couldn’t save the pairing",
    "body": "The digits matched, but brindlex couldn’t store the new device on this computer. No device was added here.",
    "bannerTitle": "The other device may already show this computer as paired.",
    "bannerText": " The first time it tries to connect, it will ask its user to pair again.",
    "todo": "What to do",
    "steps": [
     {
      "title": "Check free disk space",
      "text": "brindlex needs room to save its data on the drive that holds it."
     },
     {
      "title": "Check the data folder",
      "text": "Make sure it isn’t read-only and isn’t locked by another program."
     },
     {
      "title": "Pair again with a new code",
      "text": "The code from this attempt can’t be used again."
     }
    ]
   },
   "other": {
    "title": "The pairing did not finish",
    "body": "It ended with an error that this version does not describe. No device was added.",
    "todo": "What to do",
    "steps": [
     {
      "title": "Try again with a new code",
      "text": "The code from this attempt can’t be used again."
     }
    ]
   },
   "pairAgain": "Pair again"
  }
 },
 "attention": {
  "title": "Needs your attention",
  "incomingFrom": "Incoming file from ",
  "waiting": "waiting for your answer",
  "review": "Review…",
  "needsPairing": " needs to be paired again",
  "needsPairingDetail": "Its trust was reset. Old trust is not restored automatically.",
  "pairAgain": "Pair again…"
 },
 "send": {
  "defaultPill": "Default target",
  "makeDefault": "Make default target",
  "removeDefault": "Remove as default target",
  "defaultHint": "Send file… in the tray goes to this device after a short Cancel. This is a setting of this computer only.",
  "defaultFailed": "The default target could not be saved.",
  "sending": "Sending ",
  "sendingTo": " to ",
  "cancel": "Cancel",
  "busy": "A file dialog, a countdown or the choice “Send to…” is open. Nothing was sent; try again when it is finished.",
  "dismiss": "Dismiss",
  "selector": {
   "label": "Default target",
   "none": "Default: none"
  },
  "dropTo": "Drop to send to ",
  "dropStarts": "Starts after a short Cancel.",
  "chooseTo": "Choose files to:",
  "choose": {
   "title": "Send to…",
   "close": "Close",
   "lead": "Choose the device that gets ",
   "leadEnd": ".",
   "defaultMark": "Default target",
   "offline": "Offline",
   "none": "No paired device is online. Nothing was sent.",
   "note": "Nothing is sent until you choose a device.",
   "cancel": "Cancel"
  }
 },
 "transfers": {
  "title": "Transfers",
  "summaryNone": "Nothing in progress",
  "chooseFiles": "Choose files…",
  "sendFiles": "Send files…",
  "dropTitle": "Drop files here to send",
  "dropHint": "Regular files only. Folders are not supported yet.",
  "to": "To",
  "offlineSuffix": "offline",
  "noTargets": "No device is paired yet.",
  "pickTargets": "Choose at least one device to send to.",
  "filterLabel": "Filter",
  "filterAll": "All",
  "filterActive": "Active",
  "filterNeedsYou": "Needs you",
  "filterFinished": "Finished",
  "allDevices": "All devices",
  "deviceFilterLabel": "Show transfers of",
  "clearFinished": "Clear finished",
  "listLabel": "Transfer list",
  "empty": "No transfers yet.",
  "emptyFiltered": "No transfer matches this filter.",
  "showMore": "Show more",
  "loadingMore": "Loading…",
  "loadFailed": "The list could not be read.",
  "from": "From",
  "toDevice": "To",
  "unknownDevice": "Unknown device",
  "waitingForAnswer": "Waiting for your answer",
  "pausedSpace": "Paused: not enough free space · resumes by itself",
  "queued": "Waiting: the other device is at its limit. Trying again automatically.",
  "pausedByYou": "Paused by you",
  "pausedByOther": "Paused by the other device",
  "pausedWaiting": "Paused: waiting for the other device",
  "pausedSpaceOther": "Paused: the other device has not enough free space · resumes by itself",
  "verifying": "Checking the file…",
  "hashing": "Preparing the file…",
  "offered": "Offering the file to the other device…",
  "waitingForOther": "Waiting for the other device to accept",
  "awaitingVerify": "Waiting for the other device to check the file",
  "unknownState": "Unknown state",
  "completed": "Completed",
  "cancelled": "Cancelled",
  "failed": "Failed",
  "today": "Today",
  "yesterday": "Yesterday",
  "reasons": {
   "E_POLICY_DENIED": "The other device did not accept the file",
   "E_INSUFFICIENT_SPACE": "Not enough free space for the file",
   "E_QUOTA_EXCEEDED": "The other device is at its limit",
   "E_SOURCE_CHANGED": "The file changed while it was being sent",
   "E_TRANSFER_EXPIRED": "The offer or the transfer expired",
   "E_TRANSFER_HASH_MISMATCH": "The file arrived damaged",
   "E_TRANSFER_OFFSET_INVALID": "The transfer got out of step",
   "E_TRANSFER_CONFLICT": "The other device already has a different file under this transfer",
   "E_STORAGE_FAILURE": "The file could not be saved",
   "E_PROTOCOL_VIOLATION": "The other device did not follow the protocol",
   "E_PEER_NOT_TRUSTED": "The device is no longer trusted",
   "E_TIMEOUT": "The other device did not answer in time"
  },
  "reject": "Reject",
  "acceptDots": "Accept…",
  "showInFolder": "Show in folder",
  "actionRefused": "The action was refused.",
  "actionRefusedBy": {
   "E_NOT_FOUND": "This transfer is gone.",
   "E_PROTOCOL_VIOLATION": "This transfer is not in a state that allows this.",
   "E_PEER_NOT_TRUSTED": "This device is not trusted.",
   "E_IPC_INVALID_PARAMS": "The engine refused the request."
  },
  "unavailable": "The engine is not connected.",
  "failedLocal": "That did not work on this computer.",
  "failedNotText": "The file’s name, or the name of a folder it is in, is not valid text, so it cannot be sent.",
  "sendArrow": " → ",
  "sendColon": ": ",
  "sep": " · ",
  "dismiss": "Dismiss",
  "offer": {
   "title": "Incoming file",
   "headingPrefix": "",
   "headingSuffix": " wants to send you a file",
   "file": "File",
   "direct": "Direct connection",
   "viaRelay": "Via relay",
   "neverOpens": "brindlex never opens received files.",
   "saveTo": "Save to",
   "change": "Change…",
   "spaceHint": "If the folder has not enough free space, the transfer waits and continues by itself once there is.",
   "onlyExpected": "Only accept files you expect. The name is shown as received; hidden characters are marked.",
   "rejectFinal": "Rejecting is final for this offer.",
   "reject": "Reject",
   "accept": "Accept",
   "close": "Close",
   "gone": "This offer is no longer waiting for your answer.",
   "defaultFolder": "The default folder for received files"
  }
 },
 "trust": {
  "back": "Back to devices",
  "send": "Send files…",
  "trusted": "Trusted",
  "notTrusted": "Not trusted",
  "onlineDirect": "Online · Direct",
  "onlineRelay": "Online · Via relay",
  "connecting": "Connecting…",
  "offline": "Offline",
  "lastSeenNow": "Last seen now",
  "neverSeen": "Not seen yet",
  "identity": "Identity",
  "deviceName": "Name on the device",
  "alias": "Your alias",
  "aliasHint": "Only you see the alias. Leave it empty to use the device’s own name.",
  "aliasFailed": "The alias could not be saved.",
  "fingerprints": "Fingerprints",
  "fingerprintsHint": "Only needed if you want to double-check a pairing. Open this page on the other device and compare both lines.",
  "mayDo": "What {name} may do",
  "files": "Files it sends to you",
  "filesHint": "Nothing is written to disk before you accept.",
  "ask": "Ask me",
  "auto": "Accept automatically",
  "deny": "Reject",
  "autoNote": "A file from this device arrives without a prompt, within the limits below.",
  "largestFile": "Largest file",
  "unfinished": "Space for unfinished downloads",
  "pending": "Offers waiting at once",
  "noLimit": "No limit",
  "sendClipboard": "Send my clipboard to this device",
  "receiveClipboard": "Receive its clipboard",
  "receiveClipboardHint": "Text it sends is copied to your clipboard.",
  "revokeTitle": "Stop trusting this device",
  "revokeHint": "Ends its sessions and transfers. It only affects this device.",
  "revokeButton": "Revoke…",
  "repairTitle": "Needs to be paired again",
  "repairBody": "Its trust was reset. Old trust is not restored automatically.",
  "repairHint": "Pair again to trust it. Transfers and clipboard stay paused until you do, and its old permissions are not brought back.",
  "pairAgain": "Pair again…",
  "errors": {
   "refused": "The engine did not accept this.",
   "unavailable": "The engine is not reachable right now. Nothing was changed.",
   "badToken": "The access token is not valid. Paste it exactly as you received it, then try again.",
   "relayRefused": "The relay was not added: the address or the token was not accepted.",
   "byCode": {
    "E_NOT_FOUND": "That device or relay is not known any more.",
    "E_POLICY_DENIED": "The engine did not allow this."
   }
  },
  "revoke": {
   "title": "Revoke device",
   "close": "Close",
   "heading": [
    "Revoke ",
    "?"
   ],
   "lead": "Please read what this does.",
   "local": "It only happens on this device.",
   "localText": "{name} may still think it is paired, but its connections are refused. Your other devices keep trusting it until you revoke it there too.",
   "ends": "Its transfers and connections end now.",
   "endsText": "Running and waiting transfers with {name} are cancelled.",
   "secret": "This device changes its discovery secret.",
   "secretText": "{name} can no longer find this device on the network or through a relay.",
   "again": "To trust it again, pair again.",
   "againText": "The old trust is not restored by itself.",
   "cancel": "Cancel",
   "confirm": "Revoke ",
   "working": "Revoking…"
  }
 },
 "clipboard": {
  "title": "Clipboard",
  "subtitle": "Text you copy is shared between your devices. brindlex never keeps a history of it.",
  "syncCard": "Clipboard sync",
  "sync": "Sync clipboard text",
  "syncHint": "While this is off, brindlex does not read your clipboard and ignores text from other devices.",
  "watching": "Watching your clipboard",
  "eventDriven": "Event-driven: changes are noticed instantly.",
  "applying": "Applying text from other devices",
  "appliedMarked": "Received text is marked so Windows clipboard history and cloud clipboard skip it.",
  "appliedMarkedMac": "Received text is marked as transient so clipboard managers skip it.",
  "appliedMarkedLinux": "Received text is marked so clipboard managers that honour the hint skip it.",
  "applyAgain": "These choices apply again when sync is on.",
  "activityEmpty": "Nothing yet",
  "activityEmptyHint": "Text that is sent or received since brindlex started appears here, without its content.",
  "concealed": "Hidden content stays hidden",
  "concealedHint": "Text that a password manager marks as concealed is never read or sent.",
  "unavailable": "Clipboard sync isn’t available here",
  "reasons": {
   "noBackend": "This engine has no clipboard access, like a service on a server.",
   "noSession": "No desktop session is reachable.",
   "unsupportedSession": "This session doesn’t let apps watch the clipboard.",
   "backendError": "The clipboard component stopped. Restart brindlex."
  },
  "perDevice": "Per device",
  "device": "Device",
  "sendTo": "Send to",
  "receiveFrom": "Receive from",
  "privacyCard": "Privacy and limits",
  "showSource": "Show which device sent it",
  "showSourceHint": "The notification names the source device. The notification itself always appears.",
  "largest": "Largest text to share",
  "largestHint": "Longer text is not sent, and you are told.",
  "catchUp": "Catch up when a device returns",
  "catchUpHint": "Deliver only the newest text copied while it was offline.",
  "activityCard": "Recent activity",
  "activityNote": "Never shows the text · cleared when you quit",
  "receivedFrom": "Received from ",
  "sentTo": "Sent to ",
  "notSent": "Not sent",
  "tooLarge": "Too large",
  "showContent": "Show content",
  "unknownDevice": "another device",
  "changeFailed": "The change could not be made.",
  "viewTitle": "Clipboard text from ",
  "close": "Close",
  "copiedToClipboard": "copied to your clipboard",
  "readOnly": "Read-only",
  "shownExactly": "Shown exactly as received. Hidden characters are marked, and nothing here is run, opened or formatted.",
  "textLabel": "Text content",
  "dot": "·",
  "markBreak": "¶",
  "markTab": "→",
  "markHidden": "U+200B",
  "legendBreak": "line break",
  "legendTab": "tab",
  "legendHidden": "hidden character",
  "viewFailed": "The text could not be read.",
  "noneTitle": "Clipboard text",
  "noneHead": "No text to show",
  "noneSince": "Nothing received since brindlex started",
  "nothingToShow": "Nothing to show",
  "noneLead": "No other device has sent text yet.",
  "noneBody": " brindlex keeps only the latest text it received, and only in memory, so a text from before a restart is gone.",
  "noneEmpty": "There is no text to show",
  "noneEmptyHint": "Text from your other devices appears here when it arrives.",
  "latestLabel": "Latest text",
  "replaced": "Replaced",
  "newerLead": "Newer content arrived.",
  "newerAvailable": "A newer text is available",
  "showLatest": "Show latest text",
  "onlyWhenAsked": "The text is only read when you ask for it."
 },
 "relays": {
  "title": "Relays",
  "info": "A relay connects two devices that cannot reach each other directly. It only forwards encrypted data and cannot read your files or your clipboard.",
  "listLabel": "Relays",
  "connected": "Connected",
  "reasonState": {
   "unreachable": "Disconnected: the relay can’t be reached",
   "tlsFailure": "Disconnected: the secure connection failed",
   "tokenRefused": "Disconnected: the relay refused the access token",
   "relayError": "Disconnected: the relay reported an error"
  },
  "reasonHint": {
   "unreachable": "Check the address and your network connection. brindlex keeps trying.",
   "tlsFailure": "The relay’s certificate is not trusted or does not match its address. Check the address, or ask whoever runs this relay.",
   "tokenRefused": "Ask whoever runs this relay for a current token.",
   "relayError": "It may be set up wrongly or run an incompatible version. Try again later, or ask whoever runs it."
  },
  "connecting": "Connecting…",
  "connectingHint": "This takes a few seconds.",
  "replace": "Replace token",
  "newToken": "New access token",
  "replaceHint": "Paste it exactly as you received it. It replaces the old token and is never shown again. The address and the other settings of this relay stay as they are.",
  "replaceCancel": "Cancel",
  "summaryNone": "No relay set up",
  "emptyTitle": "No relay yet",
  "emptyText": "Without a relay, two devices can only connect when they are on the same network or can reach each other directly.",
  "emptyHint": "Add one on the right. A device you pair may also offer its relay, which then appears here.",
  "offered": "Offered to devices you pair",
  "providedBy": "Provided by ",
  "providedByEnd": ". It can’t be removed or changed here.",
  "unknownDevice": "another device",
  "remove": "Remove",
  "add": "Add a relay",
  "relayChoice": "Relay",
  "relayOther": "Another relay",
  "address": "Address",
  "addressHint": "Must start with wss://",
  "token": "Access token",
  "tokenHint": "Paste it exactly as you received it. It is sent once and never shown again.",
  "showToken": "Show token",
  "hideToken": "Hide token",
  "share": "Offer this relay to devices I pair",
  "shareHint": "Only one relay can be offered. Turning this on stops offering any other.",
  "clear": "Clear",
  "addButton": "Add relay",
  "tokenMissing": "Enter the access token.",
  "added": "The relay was added. The token field was cleared.",
  "provision": {
   "note": "brindlex asks this relay for an access key for this device. You enter no token and need no account. The request carries no name and no device data. The relay sees your network address, as it does for every connection, and keeps only a fingerprint of the key.",
   "working": "Getting an access key…",
   "failed": {
    "rateLimited": "Too many access keys have been requested from your network today. Try again later, or choose “Another relay”.",
    "busy": "The relay is busy giving out access keys. Try again in a while.",
    "issuanceOff": "The relay is not giving out new access keys at the moment. Try again later, or choose “Another relay”.",
    "unreachable": "The relay could not be reached. Check your network connection and try again.",
    "tlsFailure": "The secure connection to the relay failed. Check the date and time of this device, then try again.",
    "overloaded": "The relay could not store the access key. Try again later.",
    "unsupported": "The relay did not answer as expected. Try again later, or choose “Another relay” if you have an address and a token."
   },
   "state": {
    "renewing": "Getting a new access key…",
    "rateLimited": "Too many keys have been requested from your network today. Your device tries again later.",
    "busy": "The relay is busy giving out keys. Your device tries again by itself.",
    "issuanceOff": "The relay is not giving out new keys at the moment.",
    "failed": "The relay could not be reached or did not answer as expected."
   },
   "rowInfo": "This device has its own access key from the relay. It is not shown and is not offered to devices you pair.",
   "removeHint": "Removing the relay deletes its access key from this device. The relay forgets the key when it expires.",
   "inviteHint": "The other device asks the relay for its own access key after it has confirmed the relay.",
   "joinNote": "This link uses the brindlex official relay. When you confirm, this device asks the relay for its own access key and then goes on with the pairing.",
   "joinFailed": "No access key was received. The pairing goes on if your devices can reach each other directly; otherwise add the relay again later on the Relays page."
  }
 }
};
