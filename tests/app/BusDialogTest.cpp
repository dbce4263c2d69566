// The bus dialog edits a copy of the settings and refuses OK, with the reason
// shown, while they cannot run.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "lomhost/app/BusDialog.h"

TEST(BusDialog, ShowsTheSettingsAndRefusesUnusableOnes) {
  lomhost::BusSettings s;
  s.canBitrate = 250000;
  s.socketCan[2] = "vcan0";
  lomhost::BusDialog dialog(s, false);
  EXPECT_EQ(dialog.Settings(), s);  // unchanged fields read back as they came
  auto* bitrate = dialog.findChild<QComboBox*>("canBitrate");
  auto* data = dialog.findChild<QComboBox*>("fdDataBitrate");
  auto* nad = dialog.findChild<QLineEdit*>("linNad");
  auto* socket1 = dialog.findChild<QLineEdit*>("socketCan1");
  auto* problem = dialog.findChild<QLabel*>("problem");
  auto* simulated = dialog.findChild<QCheckBox*>("simulatedEcu");
  ASSERT_TRUE(bitrate && data && nad && socket1 && problem && simulated);
  EXPECT_EQ(bitrate->currentText(), "250000");
  EXPECT_EQ(nad->text(), "0x34");

  struct Case {
    std::function<void()> edit;
    const char* reasonPart;  // empty: OK closes the dialog
  };
  // The edits build on each other in order. Each case removes the previous case's problem and adds
  // a new one, and the last case leaves the settings usable.
  const Case cases[] = {
      {[&] { bitrate->setEditText("fast"); }, "CAN bit rate"},
      {[&] { bitrate->setEditText("125000"); data->setEditText("100000"); }, "data bit rate"},
      {[&] { data->setEditText("5000000"); nad->setText("0x99"); }, "NAD"},
      {[&] { nad->setText("0x21"); socket1->setText("can0"); }, "virtual bus"},
      {[&] { simulated->setChecked(false); }, ""},
  };
  for (const Case& c : cases) {
    c.edit();
    // The result is reset before each accept, so an accept the dialog refuses shows up as Rejected
    // and not as a leftover Accepted.
    dialog.setResult(QDialog::Rejected);
    dialog.accept();
    // An empty reasonPart marks the case whose settings the dialog accepts.
    if (*c.reasonPart == '\0') {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
    } else {
      EXPECT_EQ(dialog.result(), QDialog::Rejected) << c.reasonPart;
      EXPECT_TRUE(problem->text().contains(c.reasonPart)) << problem->text().toStdString();
    }
  }
  // The values come from the cumulative edits: 125000 from the second case, 5000000 from the third
  // and 0x21 from the fourth.
  const lomhost::BusSettings edited = dialog.Settings();
  EXPECT_EQ(edited.canBitrate, 125000u);
  EXPECT_EQ(edited.fdDataBitrate, 5000000u);
  EXPECT_EQ(edited.linNad, 0x21);
  // The "socketCan1" field maps to index 0, and index 2 keeps the "vcan0" it arrived with.
  EXPECT_EQ(edited.socketCan[0], "can0");
  EXPECT_EQ(edited.socketCan[2], "vcan0");
  EXPECT_FALSE(edited.simulatedEcu);
}
