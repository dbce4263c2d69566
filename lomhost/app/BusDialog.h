// The bus dialog: virtual CAN and CAN FD channels with bit rates and the timing
// model, SocketCAN interfaces per channel, the LIN channel and NAD, the DoIP end
// point, and the simulated ECU switch. OK is refused (with the reason shown)
// while the settings are unusable.
#pragma once

#include <QDialog>

#include "lomhost/app/BusSettings.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace lomhost {
class LevelLabel;
}
class QLineEdit;
class QSpinBox;

namespace lomhost {

class BusDialog final : public QDialog {
  Q_OBJECT
 public:
  BusDialog(const BusSettings& ASettings, bool AConnected, QWidget* AParent = nullptr);
  // The settings as edited (valid or not).
  BusSettings Settings() const;
  // The reason the settings are refused, or empty.
  QString Problem() const;
  void accept() override;

 private:
  QSpinBox* canChannel_;
  QComboBox* canBitrate_;
  QCheckBox* timing_;
  QSpinBox* fdChannel_;
  QComboBox* fdNominal_;
  QComboBox* fdData_;
  QLineEdit* socketCan_[BusSettings::kChannels];
  QSpinBox* linChannel_;
  QLineEdit* linNad_;
  QLineEdit* doipAddress_;
  QSpinBox* doipPort_;
  QCheckBox* simulated_;
  LevelLabel* problem_;
  BusSettings base_;
};

}  // namespace lomhost
