// Parts of the desktop host that need no window: the file-filter conversion,
// the no-display message, the bus settings' rules and the readable colours.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>

#include "lomhost/app/BusSettings.h"
#include "lomhost/app/DesktopHost.h"
#include "lomhost/app/FileFilter.h"
#include "lomhost/app/HostWindow.h"
#include "lomhost/app/Palette.h"
#include "lomhost/services/IniFile.h"

#include <algorithm>
#include <functional>

using lomhost::BusSettings;

// Pairs split on "|" and patterns on ";" become "description (patterns)" with the patterns
// space-separated and the pairs joined by ";;"; spaces are trimmed, empty patterns are dropped, a
// lone description gets "(*)", a missing one is replaced by the patterns, and blank input gives
// "".
TEST(FileFilter, ConvertsTheProductFormToQtFilters) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Lom Diagnostic Config File|*.LD7z", "Lom Diagnostic Config File (*.LD7z)"},
      {"PdxOdxFile|*.pdx;*.odx", "PdxOdxFile (*.pdx *.odx)"},
      {"Hex|*.hex|S-Record|*.s19;*.srec", "Hex (*.hex);;S-Record (*.s19 *.srec)"},
      {" Hex | *.hex ; *.ihex ", "Hex (*.hex *.ihex)"},
      {"All Files", "All Files (*)"},
      {"|*.bin", "*.bin (*.bin)"},
      {"Data|*.a;;*.b|", "Data (*.a *.b)"},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lomhost::ToQtFileFilter(c.in), c.out) << "'" << c.in << "'";
}

// An empty message lets the host start: with no platform set, a display or a Wayland name
// suffices; offscreen and minimal need neither; xcb needs a display and ignores a Wayland name;
// wayland needs a Wayland name; empty strings count as absent.
TEST(NoDisplay, OneLineNamingTheWayToRunOffscreen) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* qpa;
    bool refused;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true},  {"", "", "", true},
      {":0", nullptr, nullptr, false},    {nullptr, "wayland-0", nullptr, false},
      {nullptr, nullptr, "offscreen", false}, {nullptr, nullptr, "minimal", false},
      {nullptr, nullptr, "xcb", true},    {nullptr, ":0", "xcb", true},
      {":0", nullptr, "wayland", true},   {nullptr, "wayland-0", "wayland", false},
      {":1", nullptr, "xcb", false},
  };
  for (const Case& c : cases) {
    const std::string m = lomhost::NoDisplayMessage(c.display, c.wayland, c.qpa);
    EXPECT_EQ(!m.empty(), c.refused) << (c.display ? c.display : "-") << " "
                                     << (c.wayland ? c.wayland : "-") << " "
                                     << (c.qpa ? c.qpa : "-");
    if (!m.empty()) {
      EXPECT_EQ(m.find('\n'), std::string::npos);
      EXPECT_NE(m.find("QT_QPA_PLATFORM=offscreen"), std::string::npos);
      EXPECT_NE(m.find("xvfb-run"), std::string::npos);
    }
  }
}

// Each row starts from default settings, so the defaults themselves must pass; Validate returns ""
// to accept, or else a reason that contains the given words.
TEST(BusSettings, RefusesWhatCannotRunWithTheReason) {
  struct Case {
    std::function<void(BusSettings&)> change;
    const char* reasonPart;  // empty: accepted
  };
  // Entries 0 and 1 of socketCan must stay empty while the simulated ECU uses the virtual bus;
  // entry 2 takes a short name without "/", "udpmc" or "udpmc:group:port"; 0x20000000 is one past
  // the largest 29-bit ID.
  const Case cases[] = {
      {[](BusSettings&) {}, ""},
      {[](BusSettings& s) { s.canChannel = 4; }, "CAN channel"},
      {[](BusSettings& s) { s.canBitrate = 5000; }, "CAN bit rate"},
      {[](BusSettings& s) { s.fdDataBitrate = 250000; }, "data bit rate"},
      {[](BusSettings& s) { s.fdDataBitrate = 9000000; }, "data bit rate"},
      {[](BusSettings& s) { s.canFdChannel = s.canChannel; }, "different channels"},
      {[](BusSettings& s) {
         // One channel shared by CAN and CAN FD is refused only while the simulated ECU is on,
         // which the defaults have.
         s.simulatedEcu = false;
         s.canFdChannel = s.canChannel;
       },
       ""},
      {[](BusSettings& s) { s.socketCan[0] = "can0"; }, "simulated ECU runs on the virtual bus"},
      {[](BusSettings& s) { s.socketCan[2] = "can0"; }, ""},
      {[](BusSettings& s) { s.socketCan[2] = "a/b"; }, "not an interface name"},
      {[](BusSettings& s) { s.socketCan[2] = "averyveryverylongname"; }, "not an interface name"},
      {[](BusSettings& s) { s.socketCan[2] = "udpmc"; }, ""},
      {[](BusSettings& s) { s.socketCan[2] = "udpmc:239.1.2.3:43200"; }, ""},
      {[](BusSettings& s) { s.socketCan[1] = "udpmc"; }, "simulated ECU runs on the virtual bus"},
      {[](BusSettings& s) { s.socketCan[2] = "udpmc:10.0.0.1"; }, "not a multicast group"},
      {[](BusSettings& s) { s.socketCan[2] = "udpmc:239.1.2.3:0"; }, "port '0'"},
      {[](BusSettings& s) {
         // A group given without a port takes 43113, so it collides with channel 4; the message
         // numbers socketCan indices 2 and 3 from 1.
         s.socketCan[2] = "udpmc:239.1.2.3";
         s.socketCan[3] = "udpmc:239.1.2.3:43113";
       },
       "channels 3 and 4 are both on udpmc:239.1.2.3:43113"},
      {[](BusSettings& s) { s.linNad = 0; }, "NAD"},
      {[](BusSettings& s) { s.linNad = 0x80; }, "NAD"},
      {[](BusSettings& s) { s.responseId = s.requestId; }, "must differ"},
      {[](BusSettings& s) { s.requestId = 0x20000000; }, "29 bits"},
      {[](BusSettings& s) { s.doipAddress.clear(); }, "DoIP address"},
  };
  int row = 0;
  for (const Case& c : cases) {
    BusSettings s;
    c.change(s);
    const std::string why = s.Validate();
    // An empty reasonPart marks a row that must be accepted.
    if (*c.reasonPart == '\0') {
      EXPECT_EQ(why, "") << "row " << row;
    } else {
      EXPECT_NE(why.find(c.reasonPart), std::string::npos) << "row " << row << ": " << why;
    }
    ++row;
  }
}

// Saved settings, including an IPv6 group in brackets, read back equal with no warnings; then each
// damaged key falls back to its default and is named in the warnings, and SocketCan1 maps to
// socketCan[0].
TEST(BusSettings, RoundTripsAndKeepsDefaultsForValuesOutOfRange) {
  BusSettings s;
  s.canChannel = 2;
  s.canBitrate = 250000;
  s.timingModel = false;
  s.socketCan[2] = "udpmc:[ff15::1]:43200";
  s.socketCan[3] = "vcan0";
  s.doipPort = 0;
  s.linNad = 0x21;
  lomhost::IniFile ini;
  s.Save(ini, "Bus");
  BusSettings back;
  std::string warnings;
  back.Load(ini, "Bus", &warnings);
  EXPECT_EQ(back, s);
  EXPECT_EQ(warnings, "");

  // warnings is not cleared between loads, but it was "" after the first, so the finds see only
  // the second load's text.
  ini.WriteString("Bus", "CanBitrate", "99999999");
  ini.WriteString("Bus", "CanChannel", "-1");
  ini.WriteString("Bus", "SocketCan1", "../etc");
  BusSettings damaged;
  damaged.Load(ini, "Bus", &warnings);
  EXPECT_EQ(damaged.canBitrate, BusSettings{}.canBitrate);
  EXPECT_EQ(damaged.canChannel, BusSettings{}.canChannel);
  EXPECT_EQ(damaged.socketCan[0], "");
  EXPECT_NE(warnings.find("CanBitrate"), std::string::npos);
  EXPECT_NE(warnings.find("CanChannel"), std::string::npos);
  EXPECT_NE(warnings.find("SocketCan1"), std::string::npos);
}

// Levels 1 to 6 are measured against the Base colour of a white palette and of the dark Fusion
// palette, after IsDark has shown that the loop covers one palette of each kind.
TEST(Palette, LevelColoursStayReadableOnLightAndDarkBases) {
  QPalette lightPalette;
  // This is a reference, so it sees the colours set on lightPalette below.
  const QPalette& light = lightPalette;
  lightPalette.setColor(QPalette::Base, Qt::white);
  lightPalette.setColor(QPalette::Text, Qt::black);
  const QPalette dark = lomhost::FusionDarkPalette();
  ASSERT_TRUE(lomhost::IsDark(dark));
  ASSERT_FALSE(lomhost::IsDark(light));
  for (const QPalette* p : {&light, &dark}) {
    for (int level = 1; level <= 6; ++level) {
      const double ratio =
          lomhost::ContrastRatio(lomhost::LevelColor(level, *p), p->color(QPalette::Base));
      // 4.5 is the usual floor for body text.
      EXPECT_GE(ratio, 4.5) << "level " << level << (p == &dark ? " dark" : " light");
    }
  }
}

// After ten paths, adding "/p/5" again moves it to the front instead of repeating it; the list
// holds kMax entries, which ten distinct paths must reach, and removing "/p/9" moves "/p/8" up.
TEST(RecentFiles, MostRecentFirstWithoutDuplicatesAndBounded) {
  lomhost::RecentFiles r;
  for (int i = 0; i < 10; ++i) r.Add("/p/" + std::to_string(i));
  r.Add("/p/5");
  ASSERT_EQ(r.List().size(), lomhost::RecentFiles::kMax);
  EXPECT_EQ(r.List()[0], "/p/5");
  EXPECT_EQ(r.List()[1], "/p/9");
  EXPECT_EQ(std::count(r.List().begin(), r.List().end(), "/p/5"), 1);
  r.Remove("/p/9");
  EXPECT_EQ(r.List()[1], "/p/8");
}

// A label's WindowText follows LevelColor for its level under the application palette, and level 0
// uses the palette's own WindowText; the palette is restored at the end so later tests see the
// original.
TEST(Palette, LevelLabelsRecolourWhenThePaletteSwitches) {
  const QPalette before = QGuiApplication::palette();
  QWidget window;
  // Parented to window, which deletes it.
  auto& label = *new lomhost::LevelLabel("connected", &window);
  label.SetLevel(3);
  EXPECT_EQ(label.palette().color(QPalette::WindowText), lomhost::LevelColor(3, before));
  const QPalette dark = lomhost::FusionDarkPalette();
  QApplication::setPalette(dark);
  // processEvents delivers the palette change to the label before its colour is read.
  QCoreApplication::processEvents();
  EXPECT_EQ(label.palette().color(QPalette::WindowText), lomhost::LevelColor(3, dark));
  label.SetLevel(0);
  EXPECT_EQ(label.palette().color(QPalette::WindowText), dark.color(QPalette::WindowText));
  QApplication::setPalette(before);
  QCoreApplication::processEvents();
  EXPECT_EQ(label.palette().color(QPalette::WindowText), before.color(QPalette::WindowText));
}
