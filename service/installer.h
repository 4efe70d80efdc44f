// Registration of the service with the service manager ("-install", "-uninstall").
// Both print nothing and report nothing: failures end silently.
#pragma once

void InstallService();
void UninstallService();
