// The main window's test fixture: a real store in a temporary folder, the
// window shown on the offscreen platform, its dialogs answered by a
// recording prompt and a stand-in for Add Databases.
#pragma once

#include "PromptRecorder.h"
#include "StoreTestSupport.h"
#include "UiTestSupport.h"
#include "untDmMain.h"
#include "untMain.h"
#include "untResultArea.h"

#include <QTreeWidget>

#include <memory>

class MainWindowTest : public TStoreTest {
protected:
    void SetUp() override
    {
        TStoreTest::SetUp();
        TestApp();
        FDm = std::make_unique<TdmMain>(&FPrompt);
        FDm->DataModuleCreate();
        dmMain = FDm.get();
    }
    void TearDown() override
    {
        FWindow.reset();
        dmMain = nullptr;
        FDm.reset();
    }

    // Stores databases on one instance: names in order.
    void StoreDatabases(const QStringList& names, const QString& instance = QStringLiteral("SRV1"))
    {
        TDBListPacket packet = FDm->GetDBListData();
        const qint32 id = FDm->GetNextInstanceID();
        TPacketInstance inst{id, instance, QStringLiteral("sa"), QStringLiteral("pw"), false, {}};
        for (const QString& name : names)
            inst.Databases.append({FDm->GetNextDatabaseID(), id, name});
        packet.Instances.append(inst);
        ASSERT_TRUE(FDm->UpdateDBListData(packet));
    }

    TfrmMain& Window()
    {
        if (!FWindow) {
            FWindow = std::make_unique<TfrmMain>();
            FWindow->SetDialogs({[this] { ++FAddDatabasesShown; return FAddDatabasesAnswer; }, [] {}, [] {}});
            FWindow->show();
            QCoreApplication::processEvents();
        }
        return *FWindow;
    }

    // Adds script files through the command, as the open dialog returns them.
    void AddFiles(const QStringList& names)
    {
        QStringList paths;
        for (const QString& n : names)
            paths << TempFile(n);
        FPrompt.Files.enqueue(paths);
        Window().actAddSQLFile->trigger();
    }

    QStringList Column(QTreeWidget* list, int column) const
    {
        QStringList texts;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            texts << list->topLevelItem(i)->text(column);
        return texts;
    }

    void Select(QTreeWidget* list, const QList<int>& rows)
    {
        list->clearSelection();
        for (int r : rows)
            list->topLevelItem(r)->setSelected(true);
    }

    TPromptRecorder FPrompt;
    std::unique_ptr<TdmMain> FDm;
    std::unique_ptr<TfrmMain> FWindow;
    int FAddDatabasesShown = 0;
    bool FAddDatabasesAnswer = true;
};
