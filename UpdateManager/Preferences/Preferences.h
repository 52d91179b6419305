#pragma once
// The player's choices: settings of category 1, their defaults read from the
// installation and the player's values from a per-user file.
//
// Defaults: "Data\Gui\Default\MainPrefs.xml", "LanguagePrefs.xml" and
// "BundlePrefs.xml" under g_InstallFolder, in this order. The per-user folder is
// the local application data folder (XDG data home) followed by
// g_UserDataFolder, made (0700) when missing; without g_UserDataFolder, or when
// the folder cannot be had (a name of 1024 bytes or more included), there is no
// player's file: defaults only, nothing saved. The player's file is
// "Prefs\Prefs_3.xml" in it; of the previous format's "Prefs\Prefs_2.xml" only
// eight settings are carried over, and Prefs_3 wins over them. A player's
// file sets the settings the defaults define and, even when no defaults file
// defines them, the choices the program stores: "Language", "AudioLanguage",
// "DisplayResolution" and "SelectedBundleGroups".
//
// Load and save may run on the main thread and the patch thread; they are
// serialised here, and the registry's own lock guards the values.

#include <array>

#include "CoreUtils/Variant.h"

// The settings taken from "Prefs\Prefs_2.xml".
extern const std::array<const char*, 8> k_PreferencesCarriedOver;

// Missing or unreadable files are skipped.
void LoadPreferences();
// Writes every persistent setting of category 1 to "Prefs\Prefs_3.xml"; the old
// file is replaced only by a complete new one. Failures are logged.
void SavePreferences();
// Sets a player's choice. A setting that no defaults file defined is made as a
// persistent one of category 1 (no default), so the choice is kept for the
// rest of the run and saved, not dropped.
void SetPreference(const char* pzName, const Variant& cValue);
