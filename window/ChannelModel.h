// The pool's 200 channels as a table for the Channels window, and the filter in front of it.
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>
#include <array>
#include <bitset>
#include <optional>

#include "core/ChannelRow.h"
#include "core/WorkerPool.h"

class ChannelModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        ChannelColumn,
        KindColumn,
        StateColumn,
        PidColumn,
        UpColumn,
        RestartsColumn,
        LastEndColumn,
        TextColumn,
        TextAgeColumn,
        ColumnCount
    };
    enum Role {
        SortRole = Qt::UserRole,  // numbers as numbers, so that 10 sorts after 9
        StateWordRole,            // "running", "stuck", ... without the detail
        KindRole,                 // the kind's letter
        BoardTextRole,
        OutdatedRole,  // its worker runs a program file since replaced
    };

    explicit ChannelModel(const WorkerPool& pool, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Reads the pool's channels again, and tells the views which rows changed: never a reset,
    // so that selection and scroll position stay.
    void Refresh();
    // "ARS: 98 running, 2 stuck · FAX: ... · all: ...".
    QString CountsText() const;
    // The state words in the order the counts and the state filter list them.
    static QStringList StateWords();

private:
    struct Row {
        std::array<QString, ColumnCount> Cells;
        std::array<qlonglong, ColumnCount> Keys{};
        ShownState State = ShownState::NotStarted;
        QString StateWord;
        bool Outdated = false;
        bool operator==(const Row&) const = default;
    };
    Row MakeRow(std::int32_t channel) const;

    const WorkerPool& Pool;
    std::array<Row, ChannelCount> Rows;
};

// Which channels the table shows: a range of channels, a kind, a state and a piece of text.
class ChannelFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit ChannelFilter(QObject* parent = nullptr);

    // "100-149", "5", "0-9,20", "outdated"; empty shows every channel. Invalid text filters nothing
    // and gives the reason; an empty string when the text is good.
    QString SetRange(const QString& text);
    void SetKind(char kind);             // 0: both
    void SetState(const QString& word);  // empty: any
    void SetText(const QString& text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    std::optional<std::bitset<ChannelCount>> Range;
    bool RangeNamesOutdated = false;  // and whichever rows are outdated, as they change
    char Kind = 0;
    QString State;
    QString Text;
};

// Parses a channel list as the filter takes it ("100-149", "0-9,20", "fax"); nothing, with
// `error` set, when it is bad. "outdated" names `outdated`.
std::optional<std::bitset<ChannelCount>> ParseChannelRange(
    const QString& text, QString& error, const std::bitset<ChannelCount>& outdated = {});
