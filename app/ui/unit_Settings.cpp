/*
 * A modal output-settings dialog that edits a caller's JobSettings through a tab widget of pages:
 * General, Watermark, JPEG, PNG, BMP, GIF and TIFF. The constructor builds the pages, adds the OK
 * and Cancel buttons and connects the two track bars to their label slots. It then copies the
 * settings into the controls with SetControls and selects the requested page. In this code the
 * settings are written back in btn_OKClick, which copies every control into the held JobSettings
 * and then accepts the dialog.
 */
#include "unit_Settings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "joblists.h"
#include "numberbox.h"

namespace morvane {

namespace {

QCheckBox* NewCheckBox(const QString& name, const QString& text, QWidget* parent) {
    auto* box = new QCheckBox(text, parent);
    // The object name matches the member field's name, for example chk_Proportions, so the control
    // can be found by name with Qt's usual lookups.
    box->setObjectName(name);
    return box;
}

// A group holding a centred value label above a horizontal track bar with ticks every 10.
QGroupBox* NewTrackBarGroup(const QString& title, QLabel*& label, const QString& labelName,
                            QSlider*& trackBar, const QString& trackBarName, int max,
                            QWidget* parent) {
    // The label and track bar are returned through the reference parameters, so the caller's
    // member fields point at them. The label starts empty; SetControls fills it through the change
    // slots.
    auto* group = new QGroupBox(title, parent);
    label = new QLabel(group);
    label->setObjectName(labelName);
    label->setAlignment(Qt::AlignCenter);
    trackBar = new QSlider(Qt::Horizontal, group);
    trackBar->setObjectName(trackBarName);
    trackBar->setRange(0, max);
    trackBar->setTickPosition(QSlider::TicksBelow);
    trackBar->setTickInterval(10);
    // With the page step equal to the tick interval, PageUp and PageDown move the bar exactly one
    // tick, for example from 40 to 50.
    trackBar->setPageStep(10);
    auto* layout = new QVBoxLayout(group);
    layout->addWidget(label);
    layout->addWidget(trackBar);
    return group;
}

// Label and control rows; the controls keep their natural width rather than stretching.
QFormLayout* NewForm() {
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    return form;
}

// The tab index follows the order of the calls. The constructor selects a tab by
// static_cast<int>(page), so each SettingsPage value must convert to the index of the page added
// for it here. The object name is "ts_" plus the title, for example "ts_JPEG".
QWidget* NewPage(QTabWidget* tabs, const QString& title, QVBoxLayout*& layout) {
    auto* page = new QWidget(tabs);
    page->setObjectName(QStringLiteral("ts_") + title);
    layout = new QVBoxLayout(page);
    tabs->addTab(page, title);
    return page;
}

// A list field holds the chosen position, -1 when none; the int16 fields take it as is.
int16_t ListField(const QComboBox* list) {
    // currentIndex is -1 for an empty list or no selection. The third item gives 2.
    return static_cast<int16_t>(list->currentIndex());
}

}  // namespace

// Maps a position in the convert list to its format page: 0 gives JPEG and 2 gives BMP. Any other
// value, such as -1 or 5, falls back to General.
SettingsPage SettingsPageOfConvertItem(int32_t convertItem) {
    switch (convertItem) {
        case 0:
            return SettingsPage::JPEG;
        case 1:
            return SettingsPage::PNG;
        case 2:
            return SettingsPage::BMP;
        case 3:
            return SettingsPage::GIF;
        case 4:
            return SettingsPage::TIFF;
        default:
            return SettingsPage::General;
    }
}

// Puts the quality into a named band ahead of the number: 25 gives "Low (25)", 60 gives "High
// (60)" and 91 gives "Maximum (91)".
QString QualityText(int quality) {
    const char* band = quality <= 25   ? "Low"
                       : quality <= 50 ? "Medium"
                       : quality <= 75 ? "High"
                       : quality <= 90 ? "Very High"
                                       : "Maximum";
    return QStringLiteral("%1 (%2)").arg(QLatin1String(band)).arg(quality);
}

// m_settings is a reference, so OK changes the caller's object in place. That object must outlive
// the dialog.
Tfrm_Settings::Tfrm_Settings(JobSettings& settings, SettingsPage page, QWidget* parent)
    : QDialog(parent), m_settings(settings) {
    setObjectName(QStringLiteral("frm_Settings"));
    setWindowTitle(QStringLiteral("Output settings"));
    setModal(true);
    BuildPages();

    QDialogButtonBox* buttons = NewOkCancelButtons(this, btn_OK, btn_Cancel);
    // OK goes through btn_OKClick, which stores the controls before it calls accept.
    connect(btn_OK, &QPushButton::clicked, this, &Tfrm_Settings::btn_OKClick);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pc_Settings);
    layout->addWidget(buttons);
    // A fixed dialog frame: the size the contents need, not resizable.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // These are connected before SetControls so that its setValue calls refresh the labels
    // whenever they change a value.
    connect(num_Quality, &QSlider::valueChanged, this, &Tfrm_Settings::num_QualityChange);
    connect(num_Opacity, &QSlider::valueChanged, this, &Tfrm_Settings::num_OpacityChange);
    SetControls();
    // The page is chosen last, after every control already shows the settings.
    pc_Settings->setCurrentIndex(static_cast<int>(page));
}

void Tfrm_Settings::BuildPages() {
    pc_Settings = new QTabWidget(this);
    pc_Settings->setObjectName(QStringLiteral("pc_Settings"));
    // Every page's tab in sight: the dialog grows to the width of the tab row.
    pc_Settings->setUsesScrollButtons(false);
    // NewPage reassigns this pointer to each new page's layout. The widgets that follow each
    // NewPage call go onto that page.
    QVBoxLayout* page = nullptr;

    // General
    QWidget* general = NewPage(pc_Settings, QStringLiteral("General"), page);
    chk_Proportions = NewCheckBox(QStringLiteral("chk_Proportions"),
                                  QStringLiteral("Keep proportions of source image"), general);
    chk_Original = NewCheckBox(QStringLiteral("chk_Original"),
                               QStringLiteral("Keep settings of source image"), general);
    cb_Filter = NewDropDownList(QStringLiteral("cb_Filter"), FilterListItems(), general);
    auto* generalForm = NewForm();
    generalForm->addRow(QStringLiteral("Filter:"), cb_Filter);
    page->addWidget(chk_Proportions);
    page->addWidget(chk_Original);
    page->addLayout(generalForm);
    page->addStretch();

    // Watermark
    QWidget* watermark = NewPage(pc_Settings, QStringLiteral("Watermark"), page);
    // The opacity track bar runs from 0 to 255 with a tick every 10.
    page->addWidget(NewTrackBarGroup(QStringLiteral("Opacity"), lbl_Opacity,
                                     QStringLiteral("lbl_Opacity"), num_Opacity,
                                     QStringLiteral("num_Opacity"), 255, watermark));
    cb_Position = NewDropDownList(QStringLiteral("cb_Position"), PositionListItems(), watermark);
    // Both margins are limited to 0 to 1000, which fits the int16 fields that btn_OKClick writes.
    num_X = NewNumberBox(QStringLiteral("txt_X"), QStringLiteral("num_X"), 0, 1000, watermark);
    num_Y = NewNumberBox(QStringLiteral("txt_Y"), QStringLiteral("num_Y"), 0, 1000, watermark);
    auto* watermarkForm = NewForm();
    watermarkForm->addRow(QStringLiteral("Position:"), cb_Position);
    watermarkForm->addRow(QStringLiteral("Margin X:"), num_X);
    watermarkForm->addRow(QStringLiteral("Margin Y:"), num_Y);
    page->addLayout(watermarkForm);
    page->addStretch();

    // JPEG
    QWidget* jpeg = NewPage(pc_Settings, QStringLiteral("JPEG"), page);
    // The quality track bar runs from 0 to 100. Its label shows the QualityText band.
    page->addWidget(NewTrackBarGroup(QStringLiteral("Quality"), lbl_Quality,
                                     QStringLiteral("lbl_Quality"), num_Quality,
                                     QStringLiteral("num_Quality"), 100, jpeg));
    cb_ColorSpace = NewDropDownList(QStringLiteral("cb_ColorSpace"), ColorSpaceListItems(), jpeg);
    cb_DCT = NewDropDownList(QStringLiteral("cb_DCT"), DctListItems(), jpeg);
    num_Smooth =
        NewNumberBox(QStringLiteral("txt_Height"), QStringLiteral("num_Smooth"), 0, 100, jpeg);
    auto* jpegForm = NewForm();
    jpegForm->addRow(QStringLiteral("Color space:"), cb_ColorSpace);
    jpegForm->addRow(QStringLiteral("DCT method:"), cb_DCT);
    jpegForm->addRow(QStringLiteral("Smoothing:"), num_Smooth);
    page->addLayout(jpegForm);
    chk_Progressive =
        NewCheckBox(QStringLiteral("chk_Progressive"), QStringLiteral("Progressive"), jpeg);
    chk_Huffman =
        NewCheckBox(QStringLiteral("chk_Huffman"), QStringLiteral("Optimal Huffman"), jpeg);
    page->addWidget(chk_Progressive);
    page->addWidget(chk_Huffman);
    page->addStretch();

    // PNG
    QWidget* png = NewPage(pc_Settings, QStringLiteral("PNG"), page);
    chk_Interlaced =
        NewCheckBox(QStringLiteral("chk_Interlaced"), QStringLiteral("Interlaced"), png);
    cb_PNGFilter = NewDropDownList(QStringLiteral("cb_PNGFilter"), PngFilterListItems(), png);
    cb_Compression =
        NewDropDownList(QStringLiteral("cb_Compression"), PngCompressionListItems(), png);
    auto* pngForm = NewForm();
    pngForm->addRow(QStringLiteral("Filter:"), cb_PNGFilter);
    pngForm->addRow(QStringLiteral("Compression:"), cb_Compression);
    page->addWidget(chk_Interlaced);
    page->addLayout(pngForm);
    page->addStretch();

    // BMP
    QWidget* bmp = NewPage(pc_Settings, QStringLiteral("BMP"), page);
    auto* compression = new QGroupBox(QStringLiteral("Compression:"), bmp);
    // Both radio buttons share the group box as their parent, so they are mutually exclusive.
    // Checking one clears the other.
    chk_Uncompressed = new QRadioButton(QStringLiteral("Uncompressed"), compression);
    chk_Uncompressed->setObjectName(QStringLiteral("chk_Uncompressed"));
    chk_RLE = new QRadioButton(QStringLiteral("RLE"), compression);
    chk_RLE->setObjectName(QStringLiteral("chk_RLE"));
    auto* radios = new QVBoxLayout(compression);
    radios->addWidget(chk_Uncompressed);
    radios->addWidget(chk_RLE);
    page->addWidget(compression);
    page->addStretch();

    // GIF
    QWidget* gif = NewPage(pc_Settings, QStringLiteral("GIF"), page);
    chk_GIFInterlaced =
        NewCheckBox(QStringLiteral("chk_GIFInterlaced"), QStringLiteral("Interlaced"), gif);
    page->addWidget(chk_GIFInterlaced);
    page->addStretch();

    // TIFF
    QWidget* tiff = NewPage(pc_Settings, QStringLiteral("TIFF"), page);
    // This is a drop-down list, and its position is stored through ListField like the other lists.
    chk_TIFFCompression =
        NewDropDownList(QStringLiteral("chk_TIFFCompression"), TiffCompressionListItems(), tiff);
    auto* tiffForm = NewForm();
    tiffForm->addRow(QStringLiteral("Compression:"), chk_TIFFCompression);
    page->addLayout(tiffForm);
    page->addStretch();
}

// Copies each setting into its control in page order. The list fields go through SetListPosition.
void Tfrm_Settings::SetControls() {
    const JobSettings& s = m_settings;
    chk_Proportions->setChecked(s.Proportions);
    chk_Original->setChecked(s.UseOriginal);
    SetListPosition(cb_Filter, s.ResizeFilter);

    num_Opacity->setValue(s.Opacity);
    SetListPosition(cb_Position, s.LayerPosition);
    num_X->setValue(s.MarginX);
    num_Y->setValue(s.MarginY);

    num_Quality->setValue(s.JPEGQuality);
    SetListPosition(cb_ColorSpace, s.ColorSpace);
    SetListPosition(cb_DCT, s.DCT);
    num_Smooth->setValue(s.Smooth);
    chk_Progressive->setChecked(s.Progressive);
    chk_Huffman->setChecked(s.Huffman);

    chk_Interlaced->setChecked(s.Interlaced);
    SetListPosition(cb_PNGFilter, s.PNGFilter);
    SetListPosition(cb_Compression, s.Compression);

    (s.RLE ? chk_RLE : chk_Uncompressed)->setChecked(true);
    chk_GIFInterlaced->setChecked(s.GIFInterlaced);
    SetListPosition(chk_TIFFCompression, s.TIFFCompression);

    // The labels follow their track bars even when setValue did not move them.
    num_QualityChange(num_Quality->value());
    num_OpacityChange(num_Opacity->value());
}

// Mirrors SetControls field by field. The int16 casts keep the values unchanged because every
// control's range fits, at most 1000.
void Tfrm_Settings::btn_OKClick() {
    JobSettings& s = m_settings;
    s.Proportions = chk_Proportions->isChecked();
    s.UseOriginal = chk_Original->isChecked();
    s.ResizeFilter = ListField(cb_Filter);

    s.Opacity = static_cast<int16_t>(num_Opacity->value());
    s.LayerPosition = ListField(cb_Position);
    s.MarginX = static_cast<int16_t>(num_X->value());
    s.MarginY = static_cast<int16_t>(num_Y->value());

    s.JPEGQuality = static_cast<int16_t>(num_Quality->value());
    s.ColorSpace = ListField(cb_ColorSpace);
    s.DCT = ListField(cb_DCT);
    s.Smooth = static_cast<int16_t>(num_Smooth->value());
    s.Progressive = chk_Progressive->isChecked();
    s.Huffman = chk_Huffman->isChecked();

    s.Interlaced = chk_Interlaced->isChecked();
    s.PNGFilter = ListField(cb_PNGFilter);
    s.Compression = ListField(cb_Compression);

    s.RLE = chk_RLE->isChecked();
    s.GIFInterlaced = chk_GIFInterlaced->isChecked();
    s.TIFFCompression = ListField(chk_TIFFCompression);
    // accept comes after all fields are written, so the caller sees the new settings as soon as
    // the dialog reports acceptance.
    accept();
}

void Tfrm_Settings::num_QualityChange(int value) {
    // Called for each move of the quality bar and once from SetControls.
    lbl_Quality->setText(QualityText(value));
}

void Tfrm_Settings::num_OpacityChange(int value) {
    // The opacity label shows the raw value, 0 to 255.
    lbl_Opacity->setText(QString::number(value));
}

}  // namespace morvane
