/*
 * Edits a copy of the bus settings in a form. Channel spin boxes count from 1 while the settings
 * count from 0, and bit rates sit in editable combo boxes whose text is parsed back. Settings
 * rebuilds the whole struct from the widgets on top of base_, so fields without a widget keep
 * their incoming values. accept runs BusSettings::Validate and keeps the dialog open with the
 * reason shown until it passes.
 */
#include "lomhost/app/BusDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include "lomhost/app/Palette.h"

namespace lomhost {

namespace {

// Offers the common rates but lets any number be typed. A value not in the list, such as 83333,
// becomes the edit text instead of a selected item.
QComboBox* BitrateBox(const QList<uint32_t>& ARates, uint32_t AValue, QWidget* AParent) {
  auto* box = new QComboBox(AParent);
  box->setEditable(true);
  for (uint32_t r : ARates) box->addItem(QString::number(r), r);
  const int at = box->findData(AValue);
  if (at >= 0) {
    box->setCurrentIndex(at);
  } else {
    box->setEditText(QString::number(AValue));
  }
  return box;
}

// Reads the typed text rather than the item data, so edits count. Text that is not a number or
// that exceeds 32 bits gives 0, which Validate then refuses as below the minimum rate.
uint32_t BitrateOf(const QComboBox* ABox) {
  bool ok = false;
  const qulonglong v = ABox->currentText().trimmed().toULongLong(&ok);
  return ok && v <= 0xFFFFFFFFull ? static_cast<uint32_t>(v) : 0;
}

}  // namespace

// base_ keeps the incoming settings, so the identifiers and the DoIP logical address, which have
// no widgets here, pass through Settings unchanged.
BusDialog::BusDialog(const BusSettings& ASettings, bool AConnected, QWidget* AParent)
    : QDialog(AParent), base_(ASettings) {
  setWindowTitle(QStringLiteral("Bus Settings"));
  auto* layout = new QVBoxLayout(this);

  auto* can = new QGroupBox(QStringLiteral("Virtual CAN / CAN FD"), this);
  auto* canForm = new QFormLayout(can);
  canChannel_ = new QSpinBox(can);
  canChannel_->setRange(1, BusSettings::kChannels);
  // Shown counting from 1; Settings subtracts the 1 again.
  canChannel_->setValue(ASettings.canChannel + 1);
  canForm->addRow(QStringLiteral("CAN channel"), canChannel_);
  canBitrate_ = BitrateBox({125000, 250000, 500000, 1000000}, ASettings.canBitrate, can);
  canBitrate_->setObjectName(QStringLiteral("canBitrate"));
  canForm->addRow(QStringLiteral("CAN bit rate (bit/s)"), canBitrate_);
  fdChannel_ = new QSpinBox(can);
  fdChannel_->setRange(1, BusSettings::kChannels);
  fdChannel_->setValue(ASettings.canFdChannel + 1);
  canForm->addRow(QStringLiteral("CAN FD channel"), fdChannel_);
  fdNominal_ = BitrateBox({250000, 500000, 1000000}, ASettings.fdNominalBitrate, can);
  canForm->addRow(QStringLiteral("CAN FD nominal bit rate"), fdNominal_);
  fdData_ = BitrateBox({1000000, 2000000, 4000000, 5000000, 8000000}, ASettings.fdDataBitrate, can);
  fdData_->setObjectName(QStringLiteral("fdDataBitrate"));
  canForm->addRow(QStringLiteral("CAN FD data bit rate"), fdData_);
  timing_ = new QCheckBox(QStringLiteral("Frames take their time on the wire (timing model)"), can);
  timing_->setChecked(ASettings.timingModel);
  canForm->addRow(timing_);
  layout->addWidget(can);

  auto* sock = new QGroupBox(
      QStringLiteral(
          "External channels: SocketCAN interface or udpmc[:GROUP] (empty: virtual bus)"),
      this);
  auto* sockForm = new QFormLayout(sock);
  for (int c = 0; c < BusSettings::kChannels; ++c) {
    socketCan_[c] = new QLineEdit(QString::fromStdString(ASettings.socketCan[static_cast<size_t>(c)]),
                                  sock);
    socketCan_[c]->setPlaceholderText(
        QStringLiteral("e.g. can0, vcan0, udpmc or udpmc:239.74.163.2"));
    // The longest form: "udpmc:[IPv6 group]:PORT".
    socketCan_[c]->setMaxLength(60);
    socketCan_[c]->setObjectName(QStringLiteral("socketCan%1").arg(c + 1));
    sockForm->addRow(QStringLiteral("Channel %1").arg(c + 1), socketCan_[c]);
  }
  layout->addWidget(sock);

  auto* other = new QGroupBox(QStringLiteral("LIN and Ethernet"), this);
  auto* otherForm = new QFormLayout(other);
  linChannel_ = new QSpinBox(other);
  linChannel_->setRange(1, BusSettings::kChannels);
  linChannel_->setValue(ASettings.linChannel + 1);
  otherForm->addRow(QStringLiteral("LIN channel"), linChannel_);
  // Shown as 0x plus two lowercase hex digits, e.g. 0x0a for 10.
  linNad_ = new QLineEdit(QStringLiteral("0x%1").arg(ASettings.linNad, 2, 16, QLatin1Char('0')), other);
  linNad_->setObjectName(QStringLiteral("linNad"));
  otherForm->addRow(QStringLiteral("Simulated ECU's LIN NAD"), linNad_);
  doipAddress_ = new QLineEdit(QString::fromStdString(ASettings.doipAddress), other);
  // Matches the 255-character limit that Validate puts on the address.
  doipAddress_->setMaxLength(255);
  otherForm->addRow(QStringLiteral("DoIP entity address"), doipAddress_);
  doipPort_ = new QSpinBox(other);
  doipPort_->setRange(0, 65535);
  // The special text is shown at the minimum, 0, the value with which AttachEcu lets the entity
  // take any free port.
  doipPort_->setSpecialValueText(QStringLiteral("any free port"));
  doipPort_->setValue(ASettings.doipPort);
  otherForm->addRow(QStringLiteral("DoIP port"), doipPort_);
  layout->addWidget(other);

  simulated_ = new QCheckBox(QStringLiteral("Simulated ECU (CAN, CAN FD, LIN and DoIP on loopback)"),
                             this);
  simulated_->setObjectName(QStringLiteral("simulatedEcu"));
  simulated_->setChecked(ASettings.simulatedEcu);
  layout->addWidget(simulated_);

  problem_ = new LevelLabel(this);
  problem_->setWordWrap(true);
  problem_->SetLevel(1);
  problem_->setObjectName(QStringLiteral("problem"));
  // While connected, the note says edits wait for the next connect; otherwise the label starts
  // empty and shows only problems.
  if (AConnected) problem_->setText(QStringLiteral("Changes apply at the next connect."));
  layout->addWidget(problem_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // accepted reaches the overridden accept, so OK always passes through validation.
  connect(buttons, &QDialogButtonBox::accepted, this, &BusDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &BusDialog::reject);
  layout->addWidget(buttons);
}

BusSettings BusDialog::Settings() const {
  BusSettings s = base_;
  s.canChannel = canChannel_->value() - 1;
  s.canBitrate = BitrateOf(canBitrate_);
  s.timingModel = timing_->isChecked();
  s.canFdChannel = fdChannel_->value() - 1;
  s.fdNominalBitrate = BitrateOf(fdNominal_);
  s.fdDataBitrate = BitrateOf(fdData_);
  for (int c = 0; c < BusSettings::kChannels; ++c) {
    // Trimmed so stray spaces do not become part of an interface name; empty means the virtual
    // bus.
    s.socketCan[static_cast<size_t>(c)] = socketCan_[c]->text().trimmed().toStdString();
  }
  s.linChannel = linChannel_->value() - 1;
  bool ok = false;
  // Base 0 reads both 0x-prefixed hex and plain decimal. Unparsable text or a value over 0xFF
  // becomes 0, which Validate refuses.
  const uint nad = linNad_->text().trimmed().toUInt(&ok, 0);
  s.linNad = ok && nad <= 0xFF ? static_cast<uint8_t>(nad) : 0;
  s.doipAddress = doipAddress_->text().trimmed().toStdString();
  s.doipPort = static_cast<uint16_t>(doipPort_->value());
  s.simulatedEcu = simulated_->isChecked();
  return s;
}

// Rebuilt from the widgets on every call, so it reflects the current edits.
QString BusDialog::Problem() const {
  return QString::fromStdString(Settings().Validate());
}

void BusDialog::accept() {
  const QString problem = Problem();
  // On a refusal the dialog stays open, and the reason replaces any earlier text in the label.
  if (!problem.isEmpty()) {
    problem_->setText(problem);
    return;
  }
  QDialog::accept();
}

}  // namespace lomhost
