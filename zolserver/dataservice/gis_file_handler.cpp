// The dispatcher's handler of an instrument's GIS requests: the change check and the download.
#include <string>

#include "connections/block_framing.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/gis_oracle.h"
#include "dataservice/handler_answers.h"

void RunGisFileHandler(int n, std::uint64_t what) {
    // Both answer from what is published (ZolServer.ini, the node table in memory): neither waits
    // for the GIS source.
    if (what == 0) {
        SendHandlerAnswer(AnswerPeer::Kt310(n), "检查GIS信息文件更新", BuildBlock(GisChangeInfoAnswer()),
                          AnswerKind::kData);
    } else {
        SendHandlerAnswer(AnswerPeer::Kt310(n), "下载GIS文件内容请求", BuildBlock(GisFileImage()),
                          AnswerKind::kData);
    }
}
