// The panel layout of the main window and the panel bodies it calls.
#pragma once

namespace qd {

struct App;
struct FrameIo;

// Lays out header, status, wave, transport, browser, meter and the central
// panel, in that order, and calls their bodies.
void layout_panels(App& app, FrameIo& io);

// The convert dialog, Info, Help, update and what's-new windows.
void draw_windows(App& app, FrameIo& io);

// Starts the automatic or manual update check unless one is running.
void start_update_check(App& app, bool manual);

// Panel bodies. Each draws into the current ImGui window.
void header_panel(App& app);
void status_bar(App& app);
void draw_waveform_panel(App& app);
void transport_bar(App& app);
void browser_panel(App& app);
void draw_meter_panel(App& app);
// The bodies of the central panel's "Export / Slicing" and settings tabs.
void export_slicing_tab(App& app);
void settings_tab(App& app);

// The central panel (file list, export and settings tabs); defined with
// the file list table.
void central_panel(App& app);

}  // namespace qd
