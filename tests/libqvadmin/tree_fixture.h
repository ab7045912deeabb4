// What the object-tree tests share: they play the graphical tool. A
// recording notification function (the recorder rides in the tree's document
// handle), folders opened by making them the current directory, the row
// loop from 0 until 2, and QVA_OP_ALLOW as the menu.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "libqvadmin/qvatree.h"

namespace qvatest {

struct TreeRecorder {
    std::vector<std::string> log;

    static void Notify(QVANotify_t *n)
    {
        auto *r = static_cast<TreeRecorder *>(n->QVATree->GUI_DocHndl);
        static const char *const cmds[] = {"STATUS", "INSERT", "DETACH", "MODIFY", "CURRDIR"};
        std::string what = n->QVANotifyCmd == QVANOTIFY_STATUS ? n->QVAObj->QVA_Union.QVAStatus.Msg
                                                                : n->QVAObj->QVA_Name;
        r->log.push_back(std::string(cmds[n->QVANotifyCmd]) + " " + what);
    }
    // The entries of one kind, in order.
    std::vector<std::string> Only(const std::string &cmd) const
    {
        std::vector<std::string> out;
        for (const std::string &l : log)
            if (l.compare(0, cmd.size() + 1, cmd + " ") == 0)
                out.push_back(l.substr(cmd.size() + 1));
        return out;
    }
    size_t Find(const std::string &entry, size_t from = 0) const
    {
        for (size_t i = from; i < log.size(); i++)
            if (log[i] == entry)
                return i;
        return std::string::npos;
    }
};

// A tree with a recorder; freed at the end of the test.
struct TreeTool {
    TreeRecorder rec;
    QVATree_t *tree = nullptr;
    char msg[256] = "";

    TreeTool()
    {
        tree = QVATree_Alloc();
        QVATree_GUI_DocHndlSet(tree, &rec);
        QVATree_NotifyFuncSet(tree, TreeRecorder::Notify);
    }
    ~TreeTool() { QVATree_Free(&tree); }
    QVAObj_t *Root() { return tree->QVAObj_Root; }

    int Op(QVAOp_e op, QVAObj_t *o, void *data = nullptr, size_t size = 0)
    {
        msg[0] = 0;
        return QVATree_Op(tree, op, o, data, size, msg, sizeof msg);
    }
    int Open(QVAObj_t *o)
    {
        msg[0] = 0;
        return QVATree_Currdir_Set(tree, o, msg, sizeof msg);
    }
    QVAObj_t *AddComputer(const char *host)
    {
        if (Op(QVA_OP_NEW, Root(), const_cast<char *>(host), strlen(host) + 1) != 0)
            return nullptr;
        return Child(Root(), host);
    }
    static QVAObj_t *Child(QVAObj_t *prnt, const char *name)
    {
        QVAObj_t *o = nullptr;
        return prnt && QVATree_FindChild(prnt, nullptr, name, &o) == 0 ? o : nullptr;
    }
    // The names of a folder's children, in display order.
    static std::vector<std::string> Names(QVAObj_t *prnt)
    {
        std::vector<std::string> out;
        for (QVAObj_t *o = prnt ? prnt->QVA_Child : nullptr; o; o = o->QVA_SibRight)
            out.push_back(o->QVA_Name);
        return out;
    }
    // The list view of a folder: rows from 0 until the answer 2, cells
    // joined by " | ".
    std::vector<std::string> Rows(QVAObj_t *folder, int *end_status = nullptr)
    {
        std::vector<std::string> out;
        for (int n = 0; n < 200; n++) {
            QVATblRow_t row;
            memset(&row, 0, sizeof row);
            row.QVATblRowNbr = n;
            int rc = Op(QVA_OP_LV_ROW_GETBYNBR, folder, &row, sizeof row);
            if (rc != 0) {
                if (end_status)
                    *end_status = rc;
                break;
            }
            std::string line;
            for (int c = 0; c < row.QVAColCnt; c++)
                line += (c ? " | " : "") + std::string(row.QVACol[c].Text);
            out.push_back(line);
        }
        return out;
    }
    QVAOpAllowRes_e Allow(QVAObj_t *o, QVAOp_e asked)
    {
        QVAOp_OpAllow_t a = {asked, OP_IS_NOOP};
        (void)Op(QVA_OP_ALLOW, o, &a, sizeof a);
        return a.IsOpAllowedRes;
    }
};

}  // namespace qvatest
