#pragma once
// The process-wide project catalogue and the user's selection. The catalogue comes
// from ProjectConfiguration.xml, read from a file or fetched over "http:" (with
// time-outs; only a good catalogue replaces the cached copy in the per-user
// folder). The selection is kept in the per-user settings under
// "Software\Varnek\Nimbrel"; changes are announced with the system messages
// "VKM_ProjectChanged", "VKM_LocationChanged" and "VKM_DatasetChanged".
// No lock: callers order their calls.

#include <cstdint>
#include <string>

#include "CoreIO/Config/Project.h"

class TiXmlDocument;

// Registers the messages, reads the catalogue location and the stored selection,
// loads the catalogue and selects the stored project and location.
bool InitProjectConfiguration(const char* processName, const char* processVersion);
// Reads the catalogue from a file path or an "http:" address, then selects.
bool LoadProjects(const std::string& location, const std::string& projectId, const std::string& locationId);
// Appends the projects of a "Projects" document; with a project id, selects.
bool LoadProjectsFromDocument(const TiXmlDocument& document, const std::string& projectId,
                              const std::string& locationId);
// Selects a project and location (an unknown location id takes the project's
// default); with `store`, keeps the selection in the settings and announces it.
bool SelectProjectLocation(const std::string& projectId, const std::string& locationId, bool store,
                           uintptr_t messageWord);
// Clears the selection and deletes every project.
void FreeProjects();

Project_c* GetCurrentProject();
Location_c* GetCurrentLocation();
// atoi of the current object's id; 0 without one.
int GetCurrentProjectId();
int GetCurrentLocationId();
uint32_t GetCurrentDatasetId();
// Stores the current project's dataset and announces it.
bool SetCurrentDatasetId(uint32_t id, uintptr_t messageWord);

Project_c* GetProject(size_t position);
size_t GetProjectCount();
Project_c* FindProject(const std::string& id);
Location_c* FindProjectLocation(const std::string& projectId, const std::string& locationId);

uint32_t GetProjectChangedMessage();
uint32_t GetLocationChangedMessage();
uint32_t GetDatasetChangedMessage();

// The cached catalogue's path in the per-user folder; null without that folder.
const char* GetProjectConfigurationCachePath();

// GET of an http address: true with the percent-decoded body for a 2xx answer.
bool HttpGetText(const std::string& address, std::string& text);
// Time-outs of HttpGetText in milliseconds (defaults 10000 to connect, 30000 in all).
void SetProjectConfigurationHttpTimeouts(long connectMs, long totalMs);

// "month/day/year hour:minute:second" in local time to milliseconds since 1970; -1
// (and `ms` untouched) when the text has no date or the time cannot be converted.
int64_t ParseDateTimeMs(const char* text, int64_t& ms);
