// The inference engine library; its sources join this folder.
namespace ocr {}
